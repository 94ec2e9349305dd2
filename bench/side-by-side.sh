#!/usr/bin/env bash
# Runs bench/side_by_side.py in a private desktop session (bench/in-desktop.sh).
# Usage: bench/side-by-side.sh [BUILD_DIR] [part ...]   (parts: startup memory bridge calls link transfer)
exec "$(dirname "$0")/in-desktop.sh" side_by_side.py "$@"
