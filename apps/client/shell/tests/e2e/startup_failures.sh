#!/usr/bin/env bash
# Start-up failures end the process with status 101 and one line on standard error.
# Usage: startup_failures.sh TOLVANE_SSH_BINARY (inside an X server)
set -uo pipefail
app=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

expect_failure() { # name, expected last line, env... [-- arguments...]
  local name=$1 want=$2 vars=()
  shift 2
  while [ $# -gt 0 ] && [ "$1" != -- ]; do vars+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  env "${vars[@]}" timeout 60 "$app" "$@" >"$work/out" 2>"$work/err"
  local rc=$?
  local line
  line=$(grep -v '^$' "$work/err" | tail -n 1)
  if [ "$rc" != 101 ] || [ "$line" != "$want" ]; then
    echo "FAIL $name: status $rc, stderr: $(cat "$work/err")"
    failed=1
  else
    echo "ok   $name"
  fi
}

cd "$work"
expect_failure relative-data-dir \
  "Failed to setup app: error encountered during setup hook: Vault directory must be absolute" \
  XDG_DATA_HOME=rel/dir
test ! -e "$work/rel" || { echo "FAIL relative-data-dir: the relative directory was created"; failed=1; }

mkdir -p "$work/home/app.tolvane.ssh"
printf '{"autoLockMinutes":10,"disconnectOnLock":false}' >"$work/home/app.tolvane.ssh/preferences.json"
expect_failure bad-interval \
  "Failed to setup app: error encountered during setup hook: Choose a supported auto-lock interval" \
  XDG_DATA_HOME="$work/home"

head -c 1025 /dev/zero | tr '\0' ' ' >"$work/home/app.tolvane.ssh/preferences.json"
expect_failure oversized \
  "Failed to setup app: error encountered during setup hook: Preferences file exceeds limit" \
  XDG_DATA_HOME="$work/home"

expect_failure unknown-option "native pellmora host failed: unknown option \`--bogus\`" XDG_DATA_HOME="$work/home" \
  -- --bogus

# --help and --version answer on standard output with status 0, also without a display.
expect_answer() { # name, expected first line, arguments...
  local name=$1 want=$2
  shift 2
  env -u DISPLAY -u WAYLAND_DISPLAY timeout 60 "$app" "$@" >"$work/out" 2>"$work/err"
  local rc=$?
  if [ "$rc" != 0 ] || [ "$(head -n 1 "$work/out")" != "$want" ] || [ -s "$work/err" ]; then
    echo "FAIL $name: status $rc, stdout: $(cat "$work/out"), stderr: $(cat "$work/err")"
    failed=1
  else
    echo "ok   $name"
  fi
}
expect_answer version "Tolvane SSH 0.1.0" --version
expect_answer help "Usage: tolvane-ssh [OPTION]" --help
expect_answer help-wins "Usage: tolvane-ssh [OPTION]" --version --help

exit $failed
