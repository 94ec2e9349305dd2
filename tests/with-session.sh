#!/usr/bin/env bash
# Runs a command with a temporary HOME and XDG folders inside a private D-Bus
# session whose gnome-keyring is unlocked, so tests meet a real Secret Service
# and never touch the user's own folders or bus.
set -euo pipefail
root=$(mktemp -d /tmp/tez-session.XXXXXX)
cleanup() { rm -rf "$root"; }
trap cleanup EXIT
export HOME="$root/home"
export XDG_DATA_HOME="$HOME/.local/share" XDG_CONFIG_HOME="$HOME/.config" XDG_CACHE_HOME="$HOME/.cache"
export XDG_RUNTIME_DIR="$root/run"
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
export GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1
unset DBUS_SESSION_BUS_ADDRESS WAYLAND_DISPLAY
dbus-run-session -- bash -c '
  eval "$(printf tez-test | gnome-keyring-daemon --unlock --components=secrets)"
  export GNOME_KEYRING_CONTROL
  "$@"' _ "$@"
