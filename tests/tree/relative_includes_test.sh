#!/usr/bin/env bash
# No source of a library or an application area includes a header by a path with ../: a library's own
# headers are found from its private include root (src/), another library's or area's by their installed
# names, so a header's place can change without its includers, and no private header is reached from outside.
# Usage: relative_includes_test.sh (from the repository's root)
set -uo pipefail
if ! listed=$(git ls-files -- 'libs/*/src/*' 'libs/*/include/*' 'apps/client/src/*' 2>/dev/null); then
  echo "skipped: not a git checkout"
  exit 77
fi
found=$(grep -En '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<]([^">]*/)?\.\./' $(grep -E '\.(cpp|hpp|h)$' <<<"$listed"))
if [ -n "$found" ]; then
  echo "$found"
  echo "FAIL: an include by a path with ../ (include the header by its name)"
  exit 1
fi
echo "ok   no library or area source includes a header by a path with ../"
