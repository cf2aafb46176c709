#!/usr/bin/env bash
# Reads the built programs and our own libraries: executables position-independent with full RELRO
# (GNU_RELRO and BIND_NOW); our objects compiled with the stack protector, and _FORTIFY_SOURCE's checked
# functions in use.
# Usage: check_hardening.sh EXECUTABLE... -- STATIC_LIBRARY...
set -euo pipefail
executables=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do executables+=("$1"); shift; done
[ $# -gt 0 ] && shift
libraries=("$@")
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# Each tool's whole output is read first: grep -q ending a pipe early would fail it under pipefail.
for program in "${executables[@]}"; do
  header=$(readelf -h "$program")
  segments=$(readelf -lW "$program")
  dynamic=$(readelf -dW "$program")
  imports=$(nm -D --undefined-only "$program")
  grep -q 'Type:.*DYN' <<<"$header" || fail "$program is not position-independent"
  grep -q 'GNU_RELRO' <<<"$segments" || fail "$program has no RELRO segment"
  grep -Eq '\((FLAGS|FLAGS_1)\).*\b(BIND_NOW|NOW)\b' <<<"$dynamic" || fail "$program is not linked with BIND_NOW"
  grep -q ' __stack_chk_fail@' <<<"$imports" || fail "$program calls no __stack_chk_fail"
  grep -Eq ' __[a-z0-9_]+_chk@' <<<"$imports" || fail "$program calls no fortified function"
done

# Each of our libraries: most of its objects hold a function the stack protector guards (a TU without
# arrays or address-taken locals needs none); together they call fortified functions.
fortified=0
for library in "${libraries[@]}"; do
  members=$(ar t "$library")
  imports=$(nm -A --undefined-only "$library" 2>/dev/null)
  objects=$(wc -l <<<"$members")
  guarded=$(grep ' __stack_chk_fail$' <<<"$imports" | cut -d: -f2 | sort -u | wc -l)
  if [ $((guarded * 2)) -lt "$objects" ]; then
    fail "$(basename "$library"): only $guarded of $objects objects use the stack protector"
  fi
  if grep -Eq ' __[a-z0-9_]+_chk$' <<<"$(grep -v ' __stack_chk_fail$' <<<"$imports")"; then fortified=1; fi
  echo "$(basename "$library"): $guarded of $objects objects guarded"
done
[ ${#libraries[@]} -eq 0 ] || [ $fortified -eq 1 ] || fail "none of our libraries calls a fortified function"

[ $failures -eq 0 ] && echo "hardening: ${#executables[@]} programs and ${#libraries[@]} libraries checked"
exit $((failures > 0))
