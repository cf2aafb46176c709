#!/usr/bin/env bash
# No npm package's install script runs in the set-up: scripts/setup.sh, with its system checks stubbed,
# installs a lock file's package whose preinstall, install and postinstall scripts would leave a mark, and
# none is left. And the committed lock files hold no package with an install script beyond those known to
# work without it (the set-up never runs one, so a new one must be checked to work so).
# Usage: npm_scripts_test.sh REPOSITORY_ROOT
set -uo pipefail
repo=$1
. "$repo/tests/support/shell_test.sh"
# npm works offline here, with a cache of the test's own.
export NPM_CONFIG_CACHE=$work/npm-cache NPM_CONFIG_OFFLINE=true NPM_CONFIG_AUDIT=false NPM_CONFIG_FUND=false

# Packages whose install script only checks or speeds up what works without it: esbuild's finds its
# program, which its platform package (@esbuild/linux-x64) holds already.
known='esbuild'
lock_files=("$repo/apps/client/ui/package-lock.json" "$repo/tests/mcp/package-lock.json")
with_scripts=$(node -e '
  const names = new Set();
  for (const file of process.argv.slice(1)) {
    for (const [path, entry] of Object.entries(require(file).packages ?? {}))
      if (entry.hasInstallScript) names.add(path.replace(/^.*node_modules\//, ""));
  }
  console.log([...names].sort().join(" "));' "${lock_files[@]}")
[ "$with_scripts" = "$known" ] ||
  fail "the lock files' packages with install scripts are '$with_scripts', not '$known'; the set-up runs none" \
    "of them: check that the interface builds and runs without each new one's, then name it here"

# A package with every install script, packed, and a project whose lock file pins it.
mkdir -p "$work/package" "$work/repo/scripts" "$work/repo/third_party/libssh" "$work/bin"
cat >"$work/package/package.json" <<'JSON'
{ "name": "marks-when-installed", "version": "1.0.0",
  "scripts": { "preinstall": "touch \"$MARKS/preinstall\"", "install": "touch \"$MARKS/install\"",
               "postinstall": "touch \"$MARKS/postinstall\"" } }
JSON
(cd "$work/package" && npm pack --silent --pack-destination "$work" >/dev/null) || fail "npm pack"
for project in apps/client/ui tests/mcp; do
  mkdir -p "$work/repo/$project"
  printf '{ "name": "p", "version": "1.0.0", "dependencies": { "marks-when-installed": "file:%s" } }\n' \
    "$work/marks-when-installed-1.0.0.tgz" >"$work/repo/$project/package.json"
  (cd "$work/repo/$project" && npm install --package-lock-only --ignore-scripts --silent >/dev/null) ||
    fail "npm install --package-lock-only in $project"
done
grep -q '"hasInstallScript": true' "$work/repo/apps/client/ui/package-lock.json" ||
  fail "the fixture's lock file records no install script"

cp "$repo/scripts/setup.sh" "$repo/scripts/steps.sh" "$work/repo/scripts/"
printf '#!/bin/sh\n' >"$work/repo/third_party/libssh/build.sh"
# Every system package is installed.
printf '#!/bin/sh\nshift 2\nfor p; do echo "$p install ok installed"; done\n' >"$work/bin/dpkg-query"
chmod +x "$work/repo/third_party/libssh/build.sh" "$work/bin/dpkg-query"
mkdir "$work/marks"
out=$(cd "$work/repo" && PATH="$work/bin:$PATH" MARKS="$work/marks" TOLVANE_LOG="$work/setup.log" \
  bash scripts/setup.sh --test 2>&1)
rc=$?
[ "$rc" = 0 ] || fail "the set-up: status $rc: $out: $(cat "$work/setup.log")"
for project in apps/client/ui tests/mcp; do
  [ -f "$work/repo/$project/node_modules/marks-when-installed/package.json" ] ||
    fail "the set-up did not install the package in $project"
done
ran=$(ls "$work/marks")
[ -z "$ran" ] || fail "the set-up ran the package's scripts: $ran"

finish "no npm package's install script runs in the set-up"
