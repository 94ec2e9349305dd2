#!/usr/bin/env bash
# Drives the shell's folder picker through GtkFileChooserNative and the fake
# portal: a chosen folder, a cancel and a choice with no local path.
# Run inside tests/with-session.sh. Usage: check_folder_picker.sh CHECK_BINARY
set -euo pipefail
check=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT

exec 3>"$work/display"
Xvfb -displayfd 3 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=":$(head -n1 "$work/display")" GTK_USE_PORTAL=1

owned() {
  gdbus call --session -d org.freedesktop.DBus -o /org/freedesktop/DBus \
    -m org.freedesktop.DBus.NameHasOwner org.freedesktop.portal.Desktop 2>/dev/null | grep -q true
}

fail=0
run_case() {  # answer, expected output
  local answer=$1 want=$2 rec="$work/record.txt"
  rm -f "$rec"
  /usr/bin/python3 "$here/fake_file_chooser_portal.py" "$rec" "$answer" &
  local portal=$!
  for _ in $(seq 100); do owned && break; sleep 0.1; done
  local got
  got=$(timeout 30 "$check" "$work" 2>/dev/null || echo "exit $?")
  kill "$portal"; wait "$portal" 2>/dev/null || true
  for _ in $(seq 100); do owned || break; sleep 0.1; done
  local want_rec="{\"title\": \"Choose folder for TEZ Helper files\", \"directory\": true, \"current_folder\": \"$work\"}"
  if [ "$got" != "$want" ]; then echo "FAIL $answer: got '$got', want '$want'"; fail=1; fi
  if [ "$(cat "$rec" 2>/dev/null)" != "$want_rec" ]; then echo "FAIL $answer: portal saw '$(cat "$rec" 2>/dev/null)'"; fail=1; fi
}

run_case "file:///srv/Daten%20%C3%96" "picked: /srv/Daten Ö"
run_case cancel "cancelled"
run_case "sftp://host/x" "error: URL is not a valid path"
[ "$fail" = 0 ] && echo "folder picker: all cases passed"
exit "$fail"
