#!/usr/bin/env bash
# Runs the end-to-end tests: a private X server (Xvfb) and, through
# tests/with-session.sh, a private D-Bus session with an unlocked keyring.
# Usage: tests/e2e/run.sh [BUILD_DIR] [unittest args...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../../build}" && pwd)
shift || true

Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>/tmp/tez-xvfb.$$ >/dev/null 2>&1 &
xvfb=$!
trap 'kill $xvfb 2>/dev/null || true; rm -f /tmp/tez-xvfb.$$' EXIT
for _ in $(seq 100); do [ -s /tmp/tez-xvfb.$$ ] && break; sleep 0.1; done
export DISPLAY=":$(cat /tmp/tez-xvfb.$$)"
xdpyinfo >/dev/null

export TEZ_BUILD_DIR="$build"
cd "$here"
"$here/../with-session.sh" /usr/bin/python3 -m unittest -v "$@"
