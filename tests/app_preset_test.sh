#!/usr/bin/env bash
# The preset app (the application alone, as scripts/run.sh and the package build it), configured into DIR,
# registers no test: its build folder holds what a user runs and nothing else.
# Usage: app_preset_test.sh DIR (from the repository's root)
set -uo pipefail
dir=$1
if ! cmake --preset app -B "$dir" >"$dir.log" 2>&1; then
  cat "$dir.log"
  echo "FAIL: the preset app does not configure"
  exit 1
fi
listed=$(ctest --test-dir "$dir" -N)
if ! grep -qx 'Total Tests: 0' <<<"$listed"; then
  echo "$listed"
  echo "FAIL: the preset app registers tests"
  exit 1
fi
echo "ok   the preset app registers no test"
