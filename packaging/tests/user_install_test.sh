#!/usr/bin/env bash
# The install without a package, as the README gives it: the program is stripped as the package's is and
# loads the libssh installed beside it, every file is listed in the build folder's install_manifest.txt, and
# the README's command removes them all.
# Usage: user_install_test.sh BUILD_DIR
set -uo pipefail
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

if ! cmake --install "$build" --prefix "$prefix" >"$prefix.log" 2>&1; then
  cat "$prefix.log"
  rm -f "$prefix.log"
  echo "FAIL: cmake --install"
  exit 1
fi
rm -f "$prefix.log"
program=$prefix/bin/tolvane-ssh
[ -x "$program" ] || fail "no program in $prefix/bin"
sections=$(readelf -SW "$program" 2>&1)
for section in .symtab .debug_info .debug_line; do
  grep -qF " $section " <<<"$sections" && fail "the installed program keeps $section"
done

# libssh beside it, in its private folder, where the program finds it wherever the prefix is.
library=$(find "$prefix/lib" -name libssh.so.4)
loaded=$(ldd "$program" | awk '$1 == "libssh.so.4" { print $3 }')
[ -n "$library" ] && [ "$(realpath -m "$loaded")" = "$library" ] ||
  fail "the installed program loads libssh from '$loaded', not the installed '$library'"
grep -qF " .symtab " <<<"$(readelf -SW "$library" 2>&1)" && fail "the installed libssh keeps .symtab"

xargs -d '\n' rm -f <"$build/install_manifest.txt"
left=$(find "$prefix" -type f)
[ -z "$left" ] || fail "files left after removing the manifest's: $left"

[ "$failures" = 0 ] && echo "ok   cmake --install, stripped, and removed again"
exit "$failures"
