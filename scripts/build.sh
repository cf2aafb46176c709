#!/usr/bin/env bash
# Builds the application with CMake, the web interface included (cmake/interface.cmake).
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
    # ninja counts its own re-run of CMake and its look at the source folders as builds of their own first;
    # the real build follows them.
    /^\[[0-9]+\/[0-9]+\]/ && !said && !/Re-running CMake|Re-checking globbed/ {
      split($1, part, "/")
      count = part[2] + 0
      printf "build: the application in %s/, %d step%s%s\n", dir, count, count == 1 ? "" : "s",
        first ? " (the first time about 7 minutes on three cores)" : ""
      said = 1
    }
    { print; fflush() }'
}
build_native() { cmake --build "$binary_dir" | announce_build; }
step "building $binary_dir" "" build_native
