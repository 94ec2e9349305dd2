#!/usr/bin/env bash
# Fails when a ctest run's output (the file named) skipped a test that
# tests/expected-skips.txt does not list, or ran no test at all.
set -euo pipefail
log=$1
allowed="$(dirname "$0")/expected-skips.txt"
if ! grep -Eq 'tests passed, [0-9]+ tests failed out of [1-9]' "$log"; then
  echo "check-skips: $log ran no test" >&2
  exit 1
fi
unexpected=()
while IFS= read -r name; do
  awk -F'\t' -v n="$name" '$1 == n { found = 1 } END { exit !found }' "$allowed" || unexpected+=("$name")
done < <(sed -nE 's/^[[:space:]]*[0-9]+ - (.*) \(Skipped\)$/\1/p' "$log")
if [ "${#unexpected[@]}" -gt 0 ]; then
  echo "check-skips: $log skipped tests that should have run: ${unexpected[*]}" >&2
  exit 1
fi
