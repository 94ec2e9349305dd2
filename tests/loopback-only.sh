#!/usr/bin/env bash
# Runs a command in a network namespace of its own where only loopback exists,
# so no test it starts can reach beyond the machine (a try fails at once).
# Usage: tests/loopback-only.sh COMMAND [ARGS...]
set -euo pipefail
if [ "${TEZ_LOOPBACK_ONLY:-}" != 1 ]; then
  flags=(--net)
  [ "$(id -u)" -eq 0 ] || flags+=(--map-root-user)
  TEZ_LOOPBACK_ONLY=1 exec unshare "${flags[@]}" -- "$0" "$@"
fi
ip link set lo up
exec "$@"
