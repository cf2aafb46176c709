#!/usr/bin/env bash
# Start-up failures end the process with status 101 and one line on standard error.
# Usage: startup_failures.sh TOLVANE_SSH_BINARY (inside an X server)
set -uo pipefail
app=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

expect_failure() { # name, expected last line, env...
  local name=$1 want=$2
  shift 2
  env "$@" timeout 60 "$app" >"$work/out" 2>"$work/err"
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
chmod 700 "$work/home/app.tolvane.ssh"
printf '{"autoLockMinutes":10,"disconnectOnLock":false}' >"$work/home/app.tolvane.ssh/preferences.json"
expect_failure bad-interval \
  "Failed to setup app: error encountered during setup hook: Choose a supported auto-lock interval" \
  XDG_DATA_HOME="$work/home"

head -c 1025 /dev/zero | tr '\0' ' ' >"$work/home/app.tolvane.ssh/preferences.json"
expect_failure oversized \
  "Failed to setup app: error encountered during setup hook: Preferences file exceeds limit" \
  XDG_DATA_HOME="$work/home"

# A data folder other accounts can change is refused before anything is written in it.
mkdir -p "$work/open/app.tolvane.ssh"
chmod 777 "$work/open/app.tolvane.ssh"
expect_failure open-data-folder \
  "Failed to setup app: error encountered during setup hook: The data folder $work/open/app.tolvane.ssh can be changed by other users; make it owner-only (chmod 700 $work/open/app.tolvane.ssh)." \
  XDG_DATA_HOME="$work/open"
[ -z "$(ls -A "$work/open/app.tolvane.ssh")" ] || { echo "FAIL open-data-folder: written into it"; failed=1; }

exit $failed
