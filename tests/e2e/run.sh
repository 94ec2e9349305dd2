#!/usr/bin/env bash
# Runs the end-to-end tests: a private X server (Xvfb) and, through
# tests/with-session.sh, a private D-Bus session with an unlocked keyring,
# all in a network namespace of their own where only loopback answers:
# traffic for anything else goes to fakes/outside_watch.py, which notes it,
# and the run fails (the harness fails the test that was running).
# Usage: tests/e2e/run.sh [BUILD_DIR] [unittest args...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

if [ "${TEZ_E2E_ISOLATED:-}" != 1 ]; then
  flags=(--net --mount)
  [ "$(id -u)" -eq 0 ] || flags+=(--map-root-user)
  TEZ_E2E_ISOLATED=1 exec unshare "${flags[@]}" -- "$0" "$@"
fi

build=$(cd "${1:-$here/../../build-test}" && pwd)
shift || true

scratch=$(mktemp -d /tmp/tez-e2e-run.XXXXXX)
cleanup() {
  [ -n "${xvfb:-}" ] && kill "$xvfb" 2>/dev/null || true
  [ -n "${watch:-}" ] && kill "$watch" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

# Loopback only: the default routes lead to the watch's TUN device, names to its server.
ip link set lo up
export TEZ_E2E_CONTACTS="$scratch/contacts"
: > "$TEZ_E2E_CONTACTS"
/usr/bin/python3 "$here/fakes/outside_watch.py" "$TEZ_E2E_CONTACTS" tez-outside >"$scratch/watch.out" &
watch=$!
for _ in $(seq 100); do [ -s "$scratch/watch.out" ] && break; sleep 0.1; done
[ "$(cat "$scratch/watch.out")" = READY ] || { echo "e2e: the outside watch did not start" >&2; exit 1; }
ip addr add 192.0.2.1/32 dev tez-outside
ip link set tez-outside up
ip route add default dev tez-outside
ip -6 route add default dev tez-outside 2>/dev/null || true
echo "nameserver 127.0.0.1" > "$scratch/resolv.conf"
mount --bind "$scratch/resolv.conf" /etc/resolv.conf

Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$scratch/display" >/dev/null 2>&1 &
xvfb=$!
for _ in $(seq 100); do [ -s "$scratch/display" ] && break; sleep 0.1; done
export DISPLAY=":$(cat "$scratch/display")"
xdpyinfo >/dev/null

export TEZ_BUILD_DIR="$build"
cd "$here"
status=0
"$here/../with-session.sh" /usr/bin/python3 -m unittest -v "$@" || status=$?
if [ -s "$TEZ_E2E_CONTACTS" ]; then
  echo "e2e: something tried to reach beyond loopback:" >&2
  sort "$TEZ_E2E_CONTACTS" | uniq -c >&2
  status=1
fi
exit "$status"
