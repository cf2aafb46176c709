#!/usr/bin/env bash
# scripts/setup.sh and scripts/run.sh as a normal user would meet them, with the system's tools replaced by
# stubs on a private PATH: packages are installed through sudo only when missing and only when not root,
# and run.sh says truthfully why it cannot launch the application.
# Usage: run_scripts.sh REPOSITORY_ROOT
set -uo pipefail
repo=$1
. "$repo/tests/support/shell_test.sh"

mkdir -p "$work/repo/scripts" "$work/bin" "$work/repo/build-app/apps/client/shell" "$work/repo/third_party/libssh"
cp "$repo/scripts/setup.sh" "$repo/scripts/run.sh" "$repo/scripts/steps.sh" "$work/repo/scripts/"
printf '#!/bin/sh\necho "build $*" >>"$LOG"\n' >"$work/repo/scripts/build.sh"
# The library build (third_party/libssh/build_test.sh checks it): here only that the set-up runs it, as
# whoever runs the set-up.
printf '#!/bin/sh\necho "libssh build as $(id -u)" >>"$LOG"\n' >"$work/repo/third_party/libssh/build.sh"
for tool in bash sh dirname grep cat env sort awk tee mktemp wc date tail rm mkdir; do ln -s "$(command -v "$tool")" "$work/bin/$tool"; done
printf '#!/bin/sh\necho "${NODE_VERSION:-v18.20.4}"\n' >"$work/bin/node"
# npm: fails the way Node.js does when $NPM_THROWS is set, its source line (with the word Error) first.
cat >"$work/bin/npm" <<'STUB'
#!/bin/sh
[ -z "${NPM_THROWS:-}" ] && exit 0
printf 'file:///ui/node_modules/x/index.js:3\n  throw new Error(message);\n  ^\n\nError: %s\n    at x.js:3:9\n' "$NPM_THROWS"
exit 1
STUB
# The packages named in $MISSING (default: xauth) are unknown to dpkg, those in $REMOVED are known but not
# installed (as in a minimal Debian), everything else is installed.
cat >"$work/bin/dpkg-query" <<'STUB'
#!/bin/bash
shift 2 # -W -f=FORMAT
status=0
for p; do
  if [[ " ${MISSING:-xauth} " == *" $p "* || "${MISSING:-}" = all ]]; then status=1
  elif [[ " ${REMOVED:-} " == *" $p "* ]]; then echo "$p unknown ok not-installed"
  else echo "$p install ok installed"; fi
done
exit $status
STUB
printf '#!/bin/sh\n[ "$1" = -u ] && echo "${FAKE_UID:-1000}"\n' >"$work/bin/id"
# apt-get: lists two packages of 3 MiB each to download (one with $ONE_DOWNLOAD), and fails to install when $APT_FAILS is set.
cat >"$work/bin/apt-get" <<'STUB'
#!/bin/sh
case " $* " in
  *" --print-uris "*)
    printf "'http://deb/a.deb' a.deb 3145728 SHA256:0\n"
    [ -n "${ONE_DOWNLOAD:-}" ] || printf "'http://deb/b.deb' b.deb 3145728 SHA256:0\n"
    exit 0 ;;
esac
echo "apt-get $* (DEBIAN_FRONTEND=$DEBIAN_FRONTEND)" >>"$LOG"
case " $* " in
  *" install "*) if [ -n "${APT_FAILS:-}" ]; then echo "E: $APT_FAILS"; exit 100; fi ;;
esac
STUB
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

# The last package dpkg lists is known but not installed (xz-utils on a minimal Debian 12): still found
# missing, and installed.
run setup.sh REMOVED=file FAKE_UID=0
[ "$rc" = 0 ] && grep -q "apt-get install .* file (" "$work/log" ||
  fail "setup with the last package not installed: status $rc: $out: $(cat "$work/log")"
[[ "$out" == *"installing 1 Debian package and what it needs (2 packages, 6 MiB to download)"* ]] ||
  fail "setup does not say what it installs: $out"

# Every step that fails says which and why, and names the log with the rest.
run setup.sh --test APT_FAILS="Unable to locate package xauth" FAKE_UID=0 TOLVANE_LOG="$work/setup.log" \
  TOLVANE_RETRY_SECONDS=0
[ "$rc" = 1 ] && [[ "$out" == *"setup: installing packages failed (E: Unable to locate package xauth); the full output is in $work/setup.log"* ]] ||
  fail "a failing install: status $rc: $out"
run setup.sh REMOVED=file FAKE_UID=0 ONE_DOWNLOAD=1
[[ "$out" == *"what it needs (1 package, 3 MiB to download)"* ]] || fail "setup counts one download: $out"
mkdir -p "$work/repo/apps/client/ui"
echo '{}' >"$work/repo/apps/client/ui/package-lock.json"
run setup.sh MISSING=none NPM_THROWS="Cannot find module 'semver'" TOLVANE_LOG="$work/setup.log"
[ "$rc" = 1 ] && [[ "$out" == *"packages failed (Error: Cannot find module 'semver'); the full output"* ]] ||
  fail "a Node.js error: status $rc: $out"
rm -r "$work/repo/apps"
run setup.sh NODE_VERSION=v16.20.2 MISSING=none
[ "$rc" = 1 ] && [[ "$out" == *"needs Node.js 18.20.0 or newer, and this machine's node is 16.20.2"* ]] ||
  fail "setup with an old Node.js: status $rc: $out"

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

finish "setup.sh and run.sh"
