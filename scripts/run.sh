#!/usr/bin/env bash
# Installs what is missing, builds the program and starts it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

scripts/install-deps.sh
. scripts/node-env.sh
# build/ is the user's build, the one `cmake --install build` installs: every
# setting goes back to its shipped value (CMakeLists.txt's default), so none
# given to this tree by hand or by an older test run stays in its cache.
# Test builds have trees of their own (scripts/test.sh).
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -U 'SERVICE_DOMAIN_SUFFIX' -U 'TEZ_CA_BUNDLE' -U 'TEZ_UPDATER_*' -U 'TEZ_VAULT_PASSPHRASE' \
  -U 'TEZ_TEST_*' -U 'TEZ_SANITIZE' -U 'TEZ_FUZZ' -U 'TEZ_UNIT_TEST_FILES' -U 'TEZ_BUILD_*'
cmake --build build -j"$(nproc)" --target tez-helper tez-helper-launch
exec build/shell/tez-helper "$@"
