#!/usr/bin/env bash
# Builds the web interface (when present) and then the native code.
# Usage: build.sh [--preset NAME] [cmake options...]: the preset "default" (build/) unless named; "app"
# (build-app/) is the application alone, which scripts/run.sh builds.
set -euo pipefail
cd "$(dirname "$0")/.."
step_prefix=build
. scripts/steps.sh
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
    step "the interface" "the interface (about a minute)" bash -c 'cd apps/client/ui && npm run --silent build'
    [ -z "$hash" ] || echo "$hash" >"$stamp"
  fi
fi

binary_dir=build
[ "$preset" = default ] || binary_dir=build-$preset
# Configured again when asked for options, when new, or when the presets changed; otherwise the build
# itself re-runs CMake where a CMakeLists.txt changed.
first_build=0
[ -f "$binary_dir/build.ninja" ] || first_build=1
if [ $# -gt 0 ] || [ "$first_build" = 1 ] || [ CMakePresets.json -nt "$binary_dir/build.ninja" ]; then
  step "configuring $binary_dir" "" cmake --preset "$preset" "$@"
fi
# The build's first step tells how many there are: then one line, the first time with how long it takes.
announce_build() {
  awk -v dir="$binary_dir" -v first="$first_build" '
    # ninja counts its own re-run of CMake as a build of two steps first; the real build follows it.
    /^\[1\/[0-9]+\]/ && !said && !/Re-running CMake/ {
      count = substr($1, 4, length($1) - 4)
      printf "build: the application in %s/, %d steps%s\n", dir, count,
        first ? " (the first time about 7 minutes on three cores)" : ""
      said = 1
    }
    { print; fflush() }'
}
build_native() { cmake --build "$binary_dir" | announce_build; }
step "building $binary_dir" "" build_native
