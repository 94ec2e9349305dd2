#!/usr/bin/env bash
# Peak memory of the page's HTTP fetch against answers of growing size, all on
# loopback: a body within the bound is kept whole, a larger one is refused, so
# the peak stays flat however much the server sends.
# Run by hand: bench/page_fetch.sh [build-dir]  (BENCH_SIZES_MB="1 16 64 256 1024" by default)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
cmake --build "$build" -j4 --target page_fetch_bench >/dev/null
unset http_proxy HTTP_PROXY https_proxy HTTPS_PROXY all_proxy ALL_PROXY
for mb in ${BENCH_SIZES_MB:-1 16 64 256 1024}; do
  "$build/bench/page_fetch_bench" "$mb"
done
