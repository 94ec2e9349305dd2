#!/usr/bin/env bash
# Runs a benchmark script from bench/ in a private X server and, through
# tests/with-session.sh, a private D-Bus session with an unlocked keyring.
# Usage: bench/in-desktop.sh SCRIPT.py [BUILD_DIR] [part ...]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
script="$here/bench/$1"
shift
build=$(cd "${1:-$here/build-test}" && pwd)
shift || true

# The page checks for updates at start-up: only a build whose endpoint is on
# loopback may be measured.
endpoint=$(sed -n 's/^TEZ_UPDATER_ENDPOINT:STRING=//p' "$build/CMakeCache.txt")
case "$endpoint" in
  https://127.*|https://localhost[:/]*|https://\[::1\]*) ;;
  *) echo "bench: $build asks $endpoint for updates; configure it with" \
          "-DTEZ_UPDATER_ENDPOINT=https://127.0.0.1:9/valuation/helper/update.json" >&2; exit 1 ;;
esac
cmake --build "$build" -j4 --target tez-helper tez-helper-launch tez-floor frame-probe tez-test-service keychain_cli >/dev/null

Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>/tmp/tez-bench-xvfb.$$ >/dev/null 2>&1 &
xvfb=$!
trap 'kill $xvfb 2>/dev/null || true; rm -f /tmp/tez-bench-xvfb.$$' EXIT
for _ in $(seq 100); do [ -s /tmp/tez-bench-xvfb.$$ ] && break; sleep 0.1; done
export DISPLAY=":$(cat /tmp/tez-bench-xvfb.$$)"
xdpyinfo >/dev/null
unset http_proxy HTTP_PROXY https_proxy HTTPS_PROXY all_proxy ALL_PROXY

export TEZ_BUILD_DIR="$build"
"$here/tests/with-session.sh" /usr/bin/python3 "$script" "$@"
