#!/usr/bin/env bash
# Reads the built programs and our own libraries: executables position-independent with full RELRO
# (GNU_RELRO and BIND_NOW); our objects compiled with the stack protector, and _FORTIFY_SOURCE's checked
# functions in use; on x86-64, stack clash protection in everything linked into the programs (libssh
# included): no function moves the stack pointer down by more than a page at once without touching it.
# Usage: check_hardening.sh EXECUTABLE... -- STATIC_LIBRARY...
set -euo pipefail
executables=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do executables+=("$1"); shift; done
[ $# -gt 0 ] && shift
libraries=("$@")
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# Stack clash protection, read from the machine code of a program or archive: a frame larger than a page
# is allocated a page at a time, each page probed ("sub $0x1000,%rsp" then "orq $0x0,(%rsp)"); without the
# protection it is one "sub" of the whole size. Prints the functions with such a "sub", and fails when there
# is one or when nothing probes at all.
check_stack_clash() {
  local file=$1 code unprobed
  code=$(objdump -d --no-show-raw-insn "$file")
  unprobed=$(awk '/^[0-9a-f]+ <.*>:$/ {name = $2; gsub(/[<>:]/, "", name)}
    match($0, /sub +\$0x[0-9a-f]+,%rsp/) {
      value = substr($0, RSTART, RLENGTH); sub(/^sub +\$0x/, "", value); sub(/,%rsp$/, "", value)
      # (a negative immediate, written with 16 digits, moves it up)
      if (length(value) < 16 && (length(value) > 4 || (length(value) == 4 && value > "1000"))) print name
    }' <<<"$code" | sort -u)
  [ -z "$unprobed" ] || fail "$(basename "$file"): stack frames allocated without probing in $(tr '\n' ' ' <<<"$unprobed")"
  grep -Eq 'orq +\$0x0,\(%rsp\)' <<<"$code" || fail "$(basename "$file"): no stack probe at all"
}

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
  grep -q 'Machine:.*X86-64' <<<"$header" && check_stack_clash "$program"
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
