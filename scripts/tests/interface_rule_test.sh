#!/usr/bin/env bash
# The build's rule for the interface (cmake/interface.cmake) in a project of its own, with an interface
# whose npm script "build" copies its source into dist/index.html and a step that packs dist/ as the program's
# table does: a change of the source, the lock file or the installed packages reaches the packed output in
# the next build; a build with nothing changed runs neither; a second build folder reuses dist/ as it is.
# Usage: interface_rule_test.sh REPOSITORY_ROOT
set -uo pipefail
repo=$1
. "$repo/tests/support/shell_test.sh"

project=$work/project
ui=$project/apps/client/ui
mkdir -p "$project/cmake" "$ui/src" "$ui/scripts" "$ui/tests/unit" "$ui/public" "$ui/node_modules"
cp "$repo/cmake/interface.cmake" "$repo/cmake/build_interface.sh" "$project/cmake/"
cat >"$project/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(interface_rule NONE)
include(cmake/interface.cmake)
add_custom_command(OUTPUT packed.txt
  COMMAND cat ${TOLVANE_UI_DIST}/index.html ${TOLVANE_UI_DIST}/count > packed.txt
  DEPENDS tolvane-interface ${TOLVANE_UI_DIST_STAMP} VERBATIM)
add_custom_target(pack ALL DEPENDS packed.txt)
CMAKE
cat >"$ui/package.json" <<'JSON'
{ "scripts": { "build": "node scripts/build.mjs" } }
JSON
# The build copies the source and counts its runs.
cat >"$ui/scripts/build.mjs" <<'JS'
import { mkdirSync, readFileSync, writeFileSync, existsSync } from "node:fs";
mkdirSync("../dist", { recursive: true });
writeFileSync("../dist/index.html", readFileSync("src/page.txt"));
const runs = existsSync("../dist/count") ? Number(readFileSync("../dist/count", "utf8")) : 0;
writeFileSync("../dist/count", `${runs + 1}\n`);
JS
for file in index.html tsconfig.json vite.config.ts package-lock.json node_modules/.package-lock.json; do
  echo '{}' >"$ui/$file"
done
echo one >"$ui/src/page.txt"

build() { # build DIR: output in $out
  out=$(cmake --build "$1" 2>&1) || fail "build in $1: $out"
}
packed() { cat "$1/packed.txt" 2>/dev/null | tr '\n' ' '; }
cmake -S "$project" -B "$work/a" -G Ninja >/dev/null || fail "configure"
build "$work/a"
[ "$(packed "$work/a")" = "one 1 " ] || fail "first build packed '$(packed "$work/a")'"
build "$work/a"
[[ "$out" == *"no work to do"* ]] || fail "a build with nothing changed did work: $out"
echo two >"$ui/src/page.txt"
build "$work/a"
[ "$(packed "$work/a")" = "two 2 " ] || fail "after a source change packed '$(packed "$work/a")'"
echo '{"x":1}' >"$ui/node_modules/.package-lock.json"
build "$work/a"
[ "$(packed "$work/a")" = "two 3 " ] || fail "after the packages changed packed '$(packed "$work/a")'"
# A new source file is found too (the folders are looked at again by every build).
echo new >"$ui/src/added.ts"
build "$work/a"
[ "$(packed "$work/a")" = "two 4 " ] || fail "after a new source file packed '$(packed "$work/a")'"

cmake -S "$project" -B "$work/b" -G Ninja >/dev/null || fail "configure b"
build "$work/b"
[ "$(packed "$work/b")" = "two 4 " ] || fail "a second build folder packed '$(packed "$work/b")', not the same dist/"

finish "the interface's build rule"
