#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each for a bounded time on a
# working corpus seeded from fuzz/seeds (the URL target from the WPT URL cases).
# Usage: scripts/fuzz.sh [SECONDS_EACH] [TARGET...]   (default 15 s, every target)
# Prints each target's executions; fails when a target finds a fault (its input
# is kept in build-fuzz/findings/). A fixed seed (FUZZ_SEED, default 1) makes a
# run's outcome depend on the code, not on luck. For a long run, see docs/fuzzing.md.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
seconds=${1:-15}
seed=${FUZZ_SEED:-1}
shift || true
targets=("$@")
# Every target by default: the list fuzz/CMakeLists.txt builds from.
[ "${#targets[@]}" -gt 0 ] || mapfile -t targets < fuzz/targets.txt

build=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTEZ_FUZZ=ON \
  -DTEZ_BUILD_APP=OFF -DTEZ_BUILD_TESTS=OFF -Wno-dev >/dev/null
cmake --build "$build" -j"$(nproc)" --target fuzz_targets

work="$build/corpus"
mkdir -p "$work" "$build/findings"
# The URL parser's seeds: every input of the conformance cases.
if [ ! -d "$work/url" ]; then
  mkdir -p "$work/url"
  python3 - "$work/url" <<'PY'
import hashlib, json, sys
for case in json.load(open("tests/data/wpt-url/urltestdata.json", encoding="utf-8")):
    if isinstance(case, dict):
        data = case["input"].encode("utf-8", "surrogatepass")
        open(f"{sys.argv[1]}/{hashlib.sha1(data).hexdigest()}", "wb").write(data)
PY
fi
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
failed=0
for t in "${targets[@]}"; do
  mkdir -p "$work/$t"
  [ -d "fuzz/seeds/$t" ] && cp -n fuzz/seeds/"$t"/* "$work/$t"/ 2>/dev/null || true
  log="$build/$t.log"
  if "$build/fuzz/${t}_fuzz" -max_total_time="$seconds" -seed="$seed" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
      -artifact_prefix="$build/findings/$t-" -print_final_stats=1 "$work/$t" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    echo "fuzz $t: ${runs:-?} executions in ${seconds} s, nothing found"
  else
    echo "fuzz $t: FOUND A FAULT (input in $build/findings/):" >&2
    grep -E 'ERROR|fuzz property|SUMMARY|runtime error' "$log" | head -20 >&2
    failed=1
  fi
done
exit "$failed"
