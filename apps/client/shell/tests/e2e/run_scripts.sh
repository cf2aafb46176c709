#!/usr/bin/env bash
# scripts/setup.sh and scripts/run.sh as a normal user would meet them, with the system's tools replaced by
# stubs on a private PATH: packages are installed through sudo only when missing and only when not root,
# and run.sh says truthfully why it cannot launch the application.
# Usage: run_scripts.sh REPOSITORY_ROOT
set -uo pipefail
repo=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

mkdir -p "$work/repo/scripts" "$work/bin" "$work/repo/build/apps/client/shell" "$work/repo/third_party/libssh"
cp "$repo/scripts/setup.sh" "$repo/scripts/run.sh" "$work/repo/scripts/"
printf '#!/bin/sh\nexit 0\n' >"$work/repo/scripts/build.sh"
# The library build (third_party/libssh/build_test.sh checks it): here only that the set-up runs it, as
# whoever runs the set-up.
printf '#!/bin/sh\necho "libssh build as $(id -u)" >>"$LOG"\n' >"$work/repo/third_party/libssh/build.sh"
for tool in bash sh dirname grep cat env; do ln -s "$(command -v "$tool")" "$work/bin/$tool"; done
printf '#!/bin/sh\necho node\n' >"$work/bin/node"
printf '#!/bin/sh\necho npm\n' >"$work/bin/npm"
# One package is missing, everything else is installed.
printf '#!/bin/sh\nfor a; do p=$a; done\n[ "$p" = xauth ] && exit 1\necho "install ok installed"\n' >"$work/bin/dpkg-query"
printf '#!/bin/sh\n[ "$1" = -u ] && echo "${FAKE_UID:-1000}"\n' >"$work/bin/id"
printf '#!/bin/sh\necho "apt-get $* (DEBIAN_FRONTEND=$DEBIAN_FRONTEND)" >>"$LOG"\n' >"$work/bin/apt-get"
printf '#!/bin/sh\necho "sudo $1" >>"$LOG"\nexec "$@"\n' >"$work/bin/sudo"
chmod +x "$work/repo/scripts/build.sh" "$work/repo/third_party/libssh/build.sh" "$work/bin/"*

run() { # run SCRIPT [ENV...]: output in $out, status in $rc, tool calls in $work/log
  local script=$1
  shift
  : >"$work/log"
  out=$(env -i PATH="$work/bin" LOG="$work/log" "$@" bash "$work/repo/scripts/$script" 2>&1)
  rc=$?
}

run setup.sh
[ "$rc" = 0 ] || fail "setup as a user: status $rc: $out"
grep -qx "sudo env" "$work/log" || fail "setup as a user did not use sudo: $(cat "$work/log")"
grep -q "apt-get install .*xauth (DEBIAN_FRONTEND=noninteractive)" "$work/log" ||
  fail "setup as a user did not install the missing package: $(cat "$work/log")"
grep -qx "libssh build as 1000" "$work/log" || fail "setup as a user did not build libssh as the user: $(cat "$work/log")"

run setup.sh FAKE_UID=0
[ "$rc" = 0 ] || fail "setup as root: status $rc: $out"
grep -q sudo "$work/log" && fail "setup as root used sudo: $(cat "$work/log")"
grep -q "apt-get install .*xauth" "$work/log" || fail "setup as root did not install: $(cat "$work/log")"

mv "$work/bin/sudo" "$work/sudo"
run setup.sh
[ "$rc" = 1 ] && [[ "$out" == *"missing packages"*"xauth"* ]] || fail "setup without sudo: status $rc: $out"
[ -s "$work/log" ] && fail "setup without sudo ran: $(cat "$work/log")"
mv "$work/sudo" "$work/bin/sudo"

# run.sh: no application built.
echo 'TOLVANE_BUILD_SHELL:BOOL=OFF' >"$work/repo/build/CMakeCache.txt"
run run.sh DISPLAY=:9
[ "$rc" = 1 ] && [[ "$out" == *"TOLVANE_BUILD_SHELL=OFF"* ]] || fail "run.sh, shell not configured: status $rc: $out"
echo 'TOLVANE_BUILD_SHELL:BOOL=ON' >"$work/repo/build/CMakeCache.txt"
run run.sh DISPLAY=:9
[ "$rc" = 1 ] && [[ "$out" == *"did not produce"* ]] || fail "run.sh, build without the program: status $rc: $out"

# run.sh: built; it needs a display and launches as the user with the arguments given.
printf '#!/bin/sh\necho "launched $*"\n' >"$work/repo/build/apps/client/shell/tolvane-ssh"
chmod +x "$work/repo/build/apps/client/shell/tolvane-ssh"
run run.sh
[ "$rc" = 1 ] && [[ "$out" == *"no display"* ]] || fail "run.sh without a display: status $rc: $out"
run run.sh DISPLAY=:9
[ "$rc" = 0 ] && [[ "$out" == *"launched"* ]] && [[ "$out" != *root* ]] || fail "run.sh as a user: status $rc: $out"
run run.sh WAYLAND_DISPLAY=wayland-0 FAKE_UID=0
[ "$rc" = 0 ] && [[ "$out" == *"root's data folder"*"launched"* ]] || fail "run.sh as root: status $rc: $out"

[ "$failures" = 0 ] && echo "ok   setup.sh and run.sh"
exit "$failures"
