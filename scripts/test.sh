#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test suite:
# unit tests inside a private D-Bus session with a real Secret Service, the
# front end's tests, then the end-to-end tests of the real program under Xvfb.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)"

(cd frontend && npm test --silent)
(cd build && ../tests/with-session.sh ctest --output-on-failure --timeout 300)
tests/e2e/run.sh build
