#!/usr/bin/env bash
# Runs bench/list_growth.py in a private desktop session (bench/in-desktop.sh).
# Usage: bench/list-growth.sh [BUILD_DIR] [part ...]   (parts: page memory idle save)
exec "$(dirname "$0")/in-desktop.sh" list_growth.py "$@"
