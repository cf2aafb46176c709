#!/usr/bin/env bash
# The build's rule for the web interface (cmake/interface.cmake): runs the interface's npm script "build"
# with NODE, as npm would run it (npm itself may need a newer Node.js), and then touches STAMP. Several build
# folders share the one output folder, apps/client/dist: it is built again only when the hash of its
# inputs and of NODE's version differs from the one its last build recorded, one build at a time.
# Usage: build_interface.sh NODE UI_DIR STAMP
set -euo pipefail
node=$1
ui=$2
stamp=$3
record=$ui/node_modules/.tolvane-ui-build

if [ ! -f "$ui/node_modules/.package-lock.json" ]; then
  echo "build: the interface's npm packages are not installed: run scripts/setup.sh" >&2
  exit 1
fi
inputs_hash() {
  {
    "$node" --version
    cd "$ui"
    find index.html package.json package-lock.json tsconfig.json vite.config.ts node_modules/.package-lock.json \
      src tests/unit public scripts -path src/generated -prune -o -type f -print0 | LC_ALL=C sort -z |
      xargs -0 sha256sum
  } | sha256sum | cut -d' ' -f1
}

exec 9>"$ui/node_modules/.tolvane-ui-build.lock"
flock 9
hash=$(inputs_hash)
if [ ! -f "$ui/../dist/index.html" ] || [ "$(cat "$record" 2>/dev/null)" != "$hash" ]; then
  rm -f "$record"
  echo "build: the interface (about a minute)"
  script=$(cd "$ui" && "$node" -p "require('./package.json').scripts.build")
  (cd "$ui" && PATH="$ui/node_modules/.bin:$(dirname "$node"):$PATH" sh -c "$script")
  echo "$hash" >"$record"
fi
touch "$stamp"
