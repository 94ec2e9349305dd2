#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test suite:
# unit tests inside a private D-Bus session with a real Secret Service, the
# front end's tests, then the end-to-end tests of the real program under Xvfb.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

scripts/install-deps.sh
. scripts/node-env.sh
# Every test build has a tree of its own (build-test, build-tls, build-update,
# build-asan, build-tsan, build-fuzz): build/ is the user's (scripts/run.sh).
# Test builds ask their update manifest on loopback (port 9: refused), never the real service.
cmake -S . -B build-test -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTEZ_UPDATER_ENDPOINT=https://127.0.0.1:9/valuation/helper/update.json
cmake --build build-test -j"$(nproc)"

(cd frontend && npm test --silent)
# Unit tests see only loopback: a test that tries to reach further fails.
(cd build-test && ../tests/loopback-only.sh ../tests/with-session.sh ctest --output-on-failure --timeout 300) \
  | tee build-test/unit-tests.log
# A skip that tests/expected-skips.txt does not name, or a run of no test, fails.
tests/check-skips.sh build-test/unit-tests.log
tests/e2e/run.sh build-test 2>&1 | tee build-test/e2e-tests.log
if ! grep -Eq '^Ran [1-9][0-9]* tests? in ' build-test/e2e-tests.log; then
  echo "test.sh: the end-to-end run ran no test" >&2
  exit 1
fi

# TLS with a certificate chain the program trusts: a test-only build of the core
# that adds a root made now (the shipped build trusts only the built-in public roots).
tls="$root/build-tls/certs"
rm -rf "$tls" && tests/support/make-test-tls.sh "$tls"
cmake -S . -B build-tls -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTEZ_BUILD_APP=OFF \
  -DTEZ_TEST_EXTRA_ROOT="$tls/root.pem" -DTEZ_TEST_EXTRA_ROOT_KEY="$tls/root.key" -Wno-dev
cmake --build build-tls -j"$(nproc)"
(cd build-tls && TEZ_TEST_TLS_DIR="$tls" ../tests/loopback-only.sh ../tests/with-session.sh ctest --output-on-failure --timeout 300 -R 'Https') \
  | tee build-tls/https-tests.log
# These tests skip in build-test; here they must all have run.
if grep -q 'Skipped' build-tls/https-tests.log || ! grep -Eq '^100% tests passed, 0 tests failed out of [1-9]' build-tls/https-tests.log; then
  echo "test.sh: the TLS build skipped or ran none of its Https tests" >&2
  exit 1
fi

# A signed update installed through the real page: an app build that trusts the
# same test root and asks a manifest on a fixed loopback port, with the fixture
# signing key's public half (test builds only).
cmake -S . -B build-update -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTEZ_TEST_EXTRA_ROOT="$tls/root.pem" -DTEZ_TEST_EXTRA_ROOT_KEY="$tls/root.key" \
  -DTEZ_UPDATER_ENDPOINT=https://localhost:18443/valuation/helper/update.json \
  -DTEZ_UPDATER_PUBKEY="$(cat tests/fixtures/update-signing/test-update.pub.b64)" -Wno-dev
cmake --build build-update -j"$(nproc)" --target tez-helper
TEZ_UPDATE_BUILD_DIR="$root/build-update" TEZ_TEST_TLS_DIR="$tls" tests/e2e/run.sh build-test test_update 2>&1 \
  | tee build-update/update-tests.log
# The update-install tests skip in build-test; here they must all have run.
if grep -Eq '(^OK|^FAILED) \(.*skipped=|\.\.\. skipped' build-update/update-tests.log ||
   ! grep -Eq '^Ran [1-9][0-9]* tests? in ' build-update/update-tests.log; then
  echo "test.sh: the update build skipped or ran none of the update-install tests" >&2
  exit 1
fi

# The unit tests again under AddressSanitizer and UndefinedBehaviorSanitizer, and
# the threaded parts (task pools, dispatcher, folder watcher, bridge router) under
# ThreadSanitizer; any finding fails its test. clang builds these trees faster.
CC=clang CXX=clang++ cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTEZ_BUILD_APP=OFF \
  -DTEZ_SANITIZE=address,undefined -Wno-dev
cmake --build build-asan -j"$(nproc)" --target tez_unit_tests
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ../tests/loopback-only.sh ../tests/with-session.sh ctest --output-on-failure --timeout 300) | tee build-asan/unit-tests.log
tests/check-skips.sh build-asan/unit-tests.log
CC=clang CXX=clang++ cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTEZ_BUILD_APP=OFF \
  -DTEZ_SANITIZE=thread "-DTEZ_UNIT_TEST_FILES=runtime;dispatch;watcher;bridge_router" -Wno-dev
cmake --build build-tsan -j"$(nproc)" --target tez_unit_tests
(cd build-tsan && TSAN_OPTIONS="halt_on_error=1 suppressions=$root/tests/sanitizers/tsan.supp" \
  ../tests/loopback-only.sh ../tests/with-session.sh ctest --output-on-failure --timeout 300) | tee build-tsan/unit-tests.log
tests/check-skips.sh build-tsan/unit-tests.log

# Each fuzz target for a short bounded time (docs/fuzzing.md runs them long).
scripts/fuzz.sh 15
