#!/usr/bin/env bash
# An install check cut short never leaves tolvane-ssh installed: interrupted (Ctrl+C) while the package is
# installed, it removes it and fails; killed outright there, the next check removes the leftover and runs
# in full (it does not take it for a package a person installed and skip).
# Usage: interrupted_install_test.sh BUILD_DIR APPLICATION_ID VERSION (as root)
set -uo pipefail
build=$1
identity=("$2" "$3")
here=$(cd "$(dirname "$0")" && pwd)
if [ "$(id -u)" != 0 ]; then
  echo "skip (not root)"
  exit 0
fi
work=$(mktemp -d)
check=""
cleanup() {
  [ -n "$check" ] && kill -KILL -- "-$check" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
failed=0
fail() { echo "FAIL $*"; failed=1; }
ok() { echo "ok   $*"; }
installed() { dpkg-query -W -f='${Status}' tolvane-ssh 2>/dev/null | grep -q "ok installed\|half\|unpacked"; }

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; echo "FAIL cpack"; exit 1; }
deb=$(ls "$work"/out/tolvane-ssh_*.deb)

# The check holds still while the package is installed: its look at the installed desktop entry waits.
mkdir "$work/bin"
cat >"$work/bin/desktop-file-validate" <<EOF
#!/bin/sh
touch "$work/reached"
exec sleep 600
EOF
chmod +x "$work/bin/desktop-file-validate"

# Starts the install check in a process group of its own, stopped at the installed package ($check).
start_held() {
  rm -f "$work/reached"
  # A command started in the background ignores SIGINT; a terminal's foreground command does not.
  # Its own scratch folder goes inside ours (TMPDIR), so that a killed check leaves none behind.
  PATH="$work/bin:$PATH" TMPDIR="$work" setsid env --default-signal=INT \
    bash "$here/install_check.sh" "$deb" "${identity[@]}" \
    >"$work/held.out" 2>&1 &
  check=$!
  for _ in $(seq 1200); do
    [ -e "$work/reached" ] && return 0
    kill -0 "$check" 2>/dev/null || break
    sleep 0.1
  done
  fail "the install check did not reach the installed package: $(cat "$work/held.out")"
  return 1
}

if start_held; then
  installed || fail "held with the package installed, yet tolvane-ssh is not installed"
  kill -INT -- "-$check" # as Ctrl+C reaches every process of the terminal's group
  wait "$check"
  rc=$?
  check=""
  [ "$rc" != 0 ] && ! installed && ok "interrupted: removed the package and failed (status $rc)" ||
    fail "interrupted: status $rc, installed: $(dpkg-query -W -f='${Status}' tolvane-ssh 2>&1), $(cat "$work/held.out")"
fi

if start_held; then
  kill -KILL -- "-$check"
  wait "$check" 2>/dev/null
  check=""
  TMPDIR="$work" bash "$here/install_check.sh" "$deb" "${identity[@]}" >"$work/next.out" 2>&1
  rc=$?
  [ "$rc" = 0 ] && ! grep -q "^skip" "$work/next.out" && grep -q "^ok   apt-get remove left no file" "$work/next.out" &&
    ! installed && ok "after a killed check, the next one ran in full and removed the package" ||
    fail "after a killed check: status $rc, $(cat "$work/next.out")"
fi
exit $failed
