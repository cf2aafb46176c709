#!/usr/bin/env bash
# The reason a failed step gives (scripts/steps.sh): from a table of outputs, the line that says why.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
step_prefix=test
TOLVANE_LOG=$(mktemp)
trap 'rm -f "$TOLVANE_LOG"' EXIT
. "$here/../steps.sh"
failures=0

# case NAME EXPECTED OUTPUT: the reason step_reason gives for OUTPUT.
case_of() {
  printf '%b' "$3" >"$TOLVANE_LOG"
  local why
  why=$(step_reason 1)
  [ "$why" = "$2" ] || { echo "FAIL: $1: '$why', not '$2'"; failures=$((failures + 1)); }
}
case_of "the system's error over the build tool's header" \
  "[vite:build-html] EACCES: permission denied, unlink '/u/dist/assets/a.js'" \
  "[0/9] Generating interface.stamp\nFAILED: interface.stamp\nerror during build:\n[vite:build-html] EACCES: permission denied, unlink '/u/dist/assets/a.js'\n    at x (y.js:1)\n"
case_of "a tool's strerror text" "cp: cannot create regular file 'b/x': Permission denied" \
  "copying\ncp: cannot create regular file 'b/x': Permission denied\nerror: copy failed\n"
case_of "a header line takes the line after it" "CMake Error at a.cmake:2 (install): install FILES given no DESTINATION!" \
  "-- Found x\nCMake Error at a.cmake:2 (install):\n  install FILES given no DESTINATION!\n\n-- Configuring incomplete\n"
case_of "a header in the fallback" "error during build: Rollup failed to resolve import \"x\"" \
  "vite building\nerror during build:\nRollup failed to resolve import \"x\"\n"
case_of "the error's name over a quoted source line" "Error: Cannot find module 'semver'" \
  "file:///ui/x.js:3\n  throw new Error(message);\n  ^\n\nError: Cannot find module 'semver'\n"
case_of "a compiler's error over ninja's FAILED line" "a.cpp:3:1: error: 'x' was not declared" \
  "[3/9] Building a.o\nFAILED: a.o\n/usr/bin/c++ -c a.cpp\na.cpp:3:1: error: 'x' was not declared\n"
case_of "apt's error" "E: Unable to locate package xauth" "Reading package lists...\nE: Unable to locate package xauth\n"
case_of "no error named: the last line" "it stopped here" "one\nit stopped here\n\n"
case_of "no output" "it wrote nothing" ""
case_of "ERROR is not an errno name" "ERROR: the thing" "ERROR: the thing\n"

[ "$failures" = 0 ] && echo "ok   a failed step's reason"
exit "$failures"
