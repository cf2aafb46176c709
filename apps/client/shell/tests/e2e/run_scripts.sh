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

mkdir -p "$work/repo/scripts" "$work/bin" "$work/repo/build-app/apps/client/shell" "$work/repo/third_party/libssh"
cp "$repo/scripts/setup.sh" "$repo/scripts/run.sh" "$work/repo/scripts/"
printf '#!/bin/sh\necho "build $*" >>"$LOG"\n' >"$work/repo/scripts/build.sh"
# The library build (third_party/libssh/build_test.sh checks it): here only that the set-up runs it, as
# whoever runs the set-up.
printf '#!/bin/sh\necho "libssh build as $(id -u)" >>"$LOG"\n' >"$work/repo/third_party/libssh/build.sh"
for tool in bash sh dirname grep cat env sort; do ln -s "$(command -v "$tool")" "$work/bin/$tool"; done
printf '#!/bin/sh\necho node\n' >"$work/bin/node"
printf '#!/bin/sh\necho npm\n' >"$work/bin/npm"
# The packages named in $MISSING (default: xauth) are missing, everything else is installed.
cat >"$work/bin/dpkg-query" <<'STUB'
#!/bin/bash
shift 2 # -W -f=FORMAT
status=0
for p; do
  if [[ " ${MISSING:-xauth} " == *" $p "* || "${MISSING:-}" = all ]]; then status=1; else echo "$p install ok installed"; fi
done
exit $status
STUB
printf '#!/bin/sh\n[ "$1" = -u ] && echo "${FAKE_UID:-1000}"\n' >"$work/bin/id"
printf '#!/bin/sh\necho "apt-get $* (DEBIAN_FRONTEND=$DEBIAN_FRONTEND)" >>"$LOG"\n' >"$work/bin/apt-get"
printf '#!/bin/sh\necho "sudo $1" >>"$LOG"\nexec "$@"\n' >"$work/bin/sudo"
chmod +x "$work/repo/scripts/build.sh" "$work/repo/third_party/libssh/build.sh" "$work/bin/"*

run() { # run SCRIPT [NAME=VALUE... ARGUMENT...]: output in $out, status in $rc, tool calls in $work/log
  local script=$1 vars=() args=() a
  shift
  for a; do if [[ "$a" == *=* ]]; then vars+=("$a"); else args+=("$a"); fi; done
  : >"$work/log"
  out=$(env -i PATH="$work/bin" LOG="$work/log" "${vars[@]}" bash "$work/repo/scripts/$script" "${args[@]}" 2>&1)
  rc=$?
}

run setup.sh --test
[ "$rc" = 0 ] || fail "setup as a user: status $rc: $out"
grep -qx "sudo env" "$work/log" || fail "setup as a user did not use sudo: $(cat "$work/log")"
grep -q "apt-get install .*xauth (DEBIAN_FRONTEND=noninteractive)" "$work/log" ||
  fail "setup as a user did not install the missing package: $(cat "$work/log")"
grep -qx "libssh build as 1000" "$work/log" || fail "setup as a user did not build libssh as the user: $(cat "$work/log")"

run setup.sh --test FAKE_UID=0
[ "$rc" = 0 ] || fail "setup as root: status $rc: $out"
grep -q sudo "$work/log" && fail "setup as root used sudo: $(cat "$work/log")"
grep -q "apt-get install .*xauth" "$work/log" || fail "setup as root did not install: $(cat "$work/log")"

mv "$work/bin/sudo" "$work/sudo"
run setup.sh --test
[ "$rc" = 1 ] && [[ "$out" == *"missing packages"*"xauth"* ]] || fail "setup without sudo: status $rc: $out"
[ -s "$work/log" ] && fail "setup without sudo ran: $(cat "$work/log")"
mv "$work/sudo" "$work/bin/sudo"

# With nothing installed: the run command's set-up installs what building and running needs and no server,
# browser or test tool; the test command's adds those.
test_tools=(openssh-server chromium clang clang-format gdb libgtest-dev libgmock-dev libbenchmark-dev
  webkit2gtk-driver xvfb xauth sudo python3 lintian)
run setup.sh MISSING=all FAKE_UID=0
install_line=$(grep "apt-get install" "$work/log")
[ "$rc" = 0 ] && [[ "$install_line" == *" libwebkit2gtk-4.1-dev "* ]] ||
  fail "setup for running did not install the application's packages: status $rc: $install_line"
for tool in "${test_tools[@]}"; do
  [[ "$install_line " == *" $tool "* ]] && fail "setup for running installs the test tool $tool"
done
run setup.sh --test MISSING=all FAKE_UID=0
install_line=$(grep "apt-get install" "$work/log")
for tool in "${test_tools[@]}" libwebkit2gtk-4.1-dev; do
  [[ "$install_line " == *" $tool "* ]] || fail "setup for the tests does not install $tool: $install_line"
done
run setup.sh --tests
[ "$rc" = 2 ] && [[ "$out" == *"unknown option --tests"* ]] || fail "setup with a wrong option: status $rc: $out"

# run.sh: builds the application alone, in its own folder.
run run.sh DISPLAY=:9
[ "$rc" = 1 ] && [[ "$out" == *"did not produce"* ]] || fail "run.sh, build without the program: status $rc: $out"
grep -qx "build --preset app" "$work/log" || fail "run.sh did not build the preset app: $(cat "$work/log")"

# run.sh: built; it needs a display and launches as the user with the arguments given.
printf '#!/bin/sh\necho "launched $*"\n' >"$work/repo/build-app/apps/client/shell/tolvane-ssh"
chmod +x "$work/repo/build-app/apps/client/shell/tolvane-ssh"
run run.sh
[ "$rc" = 1 ] && [[ "$out" == *"no display"* ]] || fail "run.sh without a display: status $rc: $out"
run run.sh DISPLAY=:9
[ "$rc" = 0 ] && [[ "$out" == *"launched"* ]] && [[ "$out" != *root* ]] || fail "run.sh as a user: status $rc: $out"
run run.sh WAYLAND_DISPLAY=wayland-0 FAKE_UID=0
[ "$rc" = 0 ] && [[ "$out" == *"root's data folder"*"launched"* ]] || fail "run.sh as root: status $rc: $out"

# The preset run.sh builds: a folder of its own, no test automation, tests or benchmarks.
python3 - "$repo/CMakePresets.json" <<'PRESET' || fail "the preset app builds more than the application"
import json, sys
app = {p["name"]: p for p in json.load(open(sys.argv[1]))["configurePresets"]}["app"]
options = app["cacheVariables"]
assert app["binaryDir"] == "${sourceDir}/build-app", app["binaryDir"]
for name in ("TOLVANE_TEST_AUTOMATION", "TOLVANE_UNIT_TESTS", "TOLVANE_INTEGRATION_TESTS", "TOLVANE_BUILD_BENCH"):
    assert options.get(name) == "OFF", (name, options.get(name))
PRESET

[ "$failures" = 0 ] && echo "ok   setup.sh and run.sh"
exit "$failures"
