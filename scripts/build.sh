#!/usr/bin/env bash
# Builds the web interface (when present) and then the native code.
# Usage: build.sh [--preset NAME] [cmake options...]: the preset "default" (build/) unless named; "app"
# (build-app/) is the application alone, which scripts/run.sh builds.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=default
if [ "${1:-}" = --preset ]; then
  preset=$2
  shift 2
fi

# The interface's sources, lock file and installed packages, as one hash: the interface is built again
# only when that hash differs from the one its last build recorded (a no-change build then costs nothing).
ui_sources_hash() {
  {
    git ls-files -co --exclude-standard -z -- apps/client/ui | LC_ALL=C sort -z |
      xargs -0 sha256sum 2>/dev/null || true
    sha256sum apps/client/ui/node_modules/.package-lock.json 2>/dev/null || true
  } | sha256sum | cut -d' ' -f1
}

if [ -f apps/client/ui/package.json ]; then
  stamp=apps/client/ui/node_modules/.tolvane-ui-build
  hash=""
  git rev-parse --is-inside-work-tree >/dev/null 2>&1 && hash=$(ui_sources_hash)
  if [ -z "$hash" ] || [ ! -f apps/client/dist/index.html ] || [ "$(cat "$stamp" 2>/dev/null)" != "$hash" ]; then
    rm -f "$stamp"
    (cd apps/client/ui && npm run --silent build)
    [ -z "$hash" ] || echo "$hash" >"$stamp"
  fi
fi

binary_dir=build
[ "$preset" = default ] || binary_dir=build-$preset
# Configured again when asked for options, when new, or when the presets changed; otherwise the build
# itself re-runs CMake where a CMakeLists.txt changed.
if [ $# -gt 0 ] || [ ! -f "$binary_dir/build.ninja" ] || [ CMakePresets.json -nt "$binary_dir/build.ninja" ]; then
  cmake --preset "$preset" "$@" >/dev/null
fi
cmake --build "$binary_dir" | { grep -v -e "^ninja: no work to do.$" -e "Re-checking globbed directories" || true; }
