#!/usr/bin/env bash
# Transfer benchmarks against the test service on loopback, side by side with
# curl and unzip: each pair runs by turns (A B A B ...), so both meet the same
# load, and prints the median wall time with min..max, the median peak resident
# memory, and the ratio of the medians.
# Run by hand: bench/transfer.sh [build-dir]  (BENCH_DIR=... for the scratch folder,
# BENCH_SIZE_MB=... for the big file, default 1024; BENCH_RUNS=... runs of each, default 5;
# BENCH_PIN=CPUS runs every timed command under taskset -c CPUS, for a fair
# comparison on a busy machine; BENCH_ZIP=0 leaves out the archives, whose
# 10,000-file fixture takes long to make)
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-core}
work=${BENCH_DIR:-$(mktemp -d /tmp/tez-bench.XXXXXX)}
size_mb=${BENCH_SIZE_MB:-1024}
with_zip=${BENCH_ZIP:-1}
runs=${BENCH_RUNS:-5}
pin=()
[ -z "${BENCH_PIN:-}" ] || pin=(taskset -c "$BENCH_PIN")

command -v /usr/bin/time >/dev/null || { echo "bench: /usr/bin/time missing (scripts/install-deps.sh)" >&2; exit 1; }
cmake --build "$build" -j"$(nproc)" --target tez-test-service transfer_bench >/dev/null
service=$build/tests/support/test-service/tez-test-service
driver=$build/tests/support/transfer-bench/transfer_bench

unset http_proxy HTTP_PROXY https_proxy HTTPS_PROXY all_proxy ALL_PROXY
mkdir -p "$work/fixtures/attachments/1" "$work/fixtures/zips/c" "$work/data" "$work/src"

echo "preparing fixtures in $work ..."
big=$work/fixtures/attachments/1/big.bin
[ -f "$big" ] && [ "$(stat -c %s "$big")" -eq $((size_mb * 1024 * 1024)) ] ||
  head -c $((size_mb * 1024 * 1024)) /dev/urandom >"$big"
cp -f "$big" "$work/data/upload.bin"
if [ "$with_zip" = 1 ] && [ ! -f "$work/fixtures/zips/c/small.zip" ]; then
  rm -rf "$work/src/small" && mkdir -p "$work/src/small"
  ( cd "$work/src/small"
    for d in $(seq 0 99); do
      mkdir -p "d$d"
      for f in $(seq 0 99); do head -c $(( (d * 100 + f) % 4000 + 200 )) /dev/urandom | base64 >"d$d/f$f.txt"; done
    done
    zip -q -r "$work/fixtures/zips/c/small.zip" . )
fi
if [ "$with_zip" = 1 ] && [ ! -f "$work/fixtures/zips/c/large.zip" ]; then
  rm -rf "$work/src/large" && mkdir -p "$work/src/large"
  ( cd "$work/src/large"
    for i in 1 2 3 4; do head -c $((96 * 1024 * 1024)) /dev/urandom | base64 >"part$i.txt"; done
    zip -q -r "$work/fixtures/zips/c/large.zip" . )
fi

# 50 documents of 4 MiB for the concurrent downloads.
for i in $(seq 100 149); do
  mkdir -p "$work/fixtures/attachments/$i"
  [ -f "$work/fixtures/attachments/$i/p$i.bin" ] || head -c $((4 * 1024 * 1024)) /dev/urandom >"$work/fixtures/attachments/$i/p$i.bin"
done

rm -f "$work/ports.json"
"$service" --fixtures "$work/fixtures" --no-tap --discard-uploads --port-file "$work/ports.json" >/dev/null 2>&1 &
svc_pid=$!
trap 'kill $svc_pid 2>/dev/null || true' EXIT
for _ in $(seq 100); do [ -f "$work/ports.json" ] && break; sleep 0.05; done
port=$(sed -E 's/.*"http":([0-9]+).*/\1/' "$work/ports.json")
base=http://127.0.0.1:$port
load_before=$(cut -d' ' -f1-3 /proc/loadavg)

# def LABEL CLEANUP-CMD CMD...: what one run of LABEL does; once LABEL times one
# run and keeps its wall time and peak RSS; pair A B runs A and B by turns.
declare -A cmd cleanup walls rsss
def() {
  local label=$1
  cleanup[$label]=$2
  shift 2
  cmd[$label]=$(printf '%q ' "$@")
}
once() {
  local label=$1
  eval "${cleanup[$label]}"
  sync
  eval "/usr/bin/time -f '%e %M' -o '$work/time.out' ${pin[*]} ${cmd[$label]}" >/dev/null 2>"$work/err.out" ||
    { echo "bench: $label failed:"; cat "$work/err.out"; exit 1; }
  read -r t m <"$work/time.out"
  walls[$label]+=" $t"
  rsss[$label]+=" $m"
}
solo() { for _ in $(seq "$runs"); do once "$1"; done; }
pair() { for _ in $(seq "$runs"); do once "$1"; once "$2"; done; }
median() { printf '%s\n' $1 | sort -g | awk '{v[NR]=$1} END{print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }
spread() { printf '%s\n' $1 | sort -g | awk '{v[NR]=$1} END{printf "%s..%s", v[1], v[NR]}'; }

# The shell pipelines timed as one process each.
curl_zip() { curl -s -o "$work/data/dl.zip" "$1" && unzip -q -o "$work/data/dl.zip" -d "$work/data/unz"; }
export -f curl_zip
export work

def idle ":" "$driver" idle
solo idle
def dl_ours "rm -rf $work/data/dl" "$driver" download "$base/api/attachment/1/edit" "$work/data" "$work/data/dl"
def dl_curl "rm -rf $work/data/dl; mkdir -p $work/data/dl" curl -s -o "$work/data/dl/big.bin" "$base/api/attachment/1/edit"
pair dl_ours dl_curl
def up_ours ":" "$driver" upload "$base/api/attachment/1/replace" "$work/data" "$work/data/upload.bin"
def up_curl ":" curl -s -o /dev/null -X PUT -F "file=@$work/data/upload.bin;type=application/octet-stream" \
  "$base/api/attachment/1/replace"
pair up_ours up_curl
for i in $(seq 100 149); do echo "$base/api/attachment/$i/edit"; done >"$work/urls.txt"
curl_args=(); for i in $(seq 100 149); do curl_args+=(-o "$work/data/par/p$i.bin" "$base/api/attachment/$i/edit"); done
def par_ours "rm -rf $work/data/par; mkdir -p $work/data/par" "$driver" parallel "$work/urls.txt" "$work/data" "$work/data/par"
def par_curl "rm -rf $work/data/par; mkdir -p $work/data/par" curl -s --parallel --parallel-max 50 "${curl_args[@]}"
pair par_ours par_curl
# An error status whose body is the big file: only its start is kept.
behave() { curl -s -o /dev/null -X POST -d "$1" "$base/__control/behaviour"; }
head -c 4096 /dev/urandom >"$work/data/small.bin"
behave "{\"path\":\"/api/attachment/2/edit\",\"status\":500,\"body_file\":\"$big\"}"
behave "{\"path\":\"/api/attachment/2/replace\",\"status\":500,\"body_file\":\"$big\"}"
def dl_err_ours ":" "$driver" download-error "$base/api/attachment/2/edit" "$work/data" "$work/data/dl"
solo dl_err_ours
def up_err_ours ":" "$driver" upload-error "$base/api/attachment/2/replace" "$work/data" "$work/data/small.bin"
solo up_err_ours
[ "$with_zip" = 1 ] && zips="small large" || zips=""
for z in $zips; do
  def "zip_${z}_ours" "rm -rf $work/data/unz" "$driver" zip "$base/api/attachment/helper-zip/c/$z" "$work/data" "$work/data/unz"
  def "zip_${z}_curl" "rm -rf $work/data/unz $work/data/dl.zip" bash -c "curl_zip $base/api/attachment/helper-zip/c/$z"
  pair "zip_${z}_ours" "zip_${z}_curl"
  # The extraction alone, from the archive on disk.
  def "x_${z}_ours" "rm -rf $work/data/unz" "$driver" extract "$work/fixtures/zips/c/$z.zip" "$work/data" "$work/data/unz"
  def "x_${z}_unzip" "rm -rf $work/data/unz" unzip -q -o "$work/fixtures/zips/c/$z.zip" -d "$work/data/unz"
  pair "x_${z}_ours" "x_${z}_unzip"
done

echo
echo "$runs runs of each${BENCH_PIN:+, pinned to CPUs $BENCH_PIN}; load before: $load_before, after: $(cut -d' ' -f1-3 /proc/loadavg)"
printf "%-40s %9s %14s %14s\n" "run" "median s" "min..max s" "peak RSS MiB"
row() {
  printf "%-40s %9s %14s %14.1f\n" "$1" "$(median "${walls[$2]}")" "$(spread "${walls[$2]}")" \
    "$(awk "BEGIN{print $(median "${rsss[$2]}")/1024}")"
}
row "driver idle (baseline)" idle
row "download_file ${size_mb} MiB" dl_ours
row "curl -o ${size_mb} MiB" dl_curl
row "upload_file ${size_mb} MiB" up_ours
row "curl -F PUT ${size_mb} MiB" up_curl
row "50 concurrent download_file, 4 MiB" par_ours
row "curl --parallel, 50 x 4 MiB" par_curl
row "download_file, ${size_mb} MiB 500 body" dl_err_ours
row "upload_file, ${size_mb} MiB 500 body" up_err_ours
if [ "$with_zip" = 1 ]; then
  row "zip 10,000 small files" zip_small_ours
  row "curl -o + unzip -q, small" zip_small_curl
  row "extraction alone, small" x_small_ours
  row "unzip -q alone, small" x_small_unzip
  row "zip 4 large files" zip_large_ours
  row "curl -o + unzip -q, large" zip_large_curl
  row "extraction alone, large" x_large_ours
  row "unzip -q alone, large" x_large_unzip
fi
echo
ratio() { awk "BEGIN{printf \"%.3f\", $(median "${walls[$1]}")/$(median "${walls[$2]}")}"; }
growth() { awk "BEGIN{printf \"%.1f\", ($(median "${rsss[$1]}")-$(median "${rsss[idle]}"))/1024}"; }
echo "download time vs curl: x$(ratio dl_ours dl_curl); memory growth $(growth dl_ours) MiB"
echo "upload time vs curl:   x$(ratio up_ours up_curl); memory growth $(growth up_ours) MiB"
echo "50 downloads vs curl:  x$(ratio par_ours par_curl); memory growth $(growth par_ours) MiB"
echo "error status bodies:   memory growth $(growth dl_err_ours) MiB (download), $(growth up_err_ours) MiB (upload)"
if [ "$with_zip" = 1 ]; then
  echo "zip small vs unzip:    x$(ratio zip_small_ours zip_small_curl); memory growth $(growth zip_small_ours) MiB"
  echo "  extraction alone:    x$(ratio x_small_ours x_small_unzip)"
  echo "zip large vs unzip:    x$(ratio zip_large_ours zip_large_curl); memory growth $(growth zip_large_ours) MiB"
  echo "  extraction alone:    x$(ratio x_large_ours x_large_unzip)"
fi
[ -n "${BENCH_DIR:-}" ] || rm -rf "$work"
