#!/usr/bin/env bash
# system_state.sh on users and folders of its own: what the fixtures add stays while any of them is live
# and goes, users with their home folders, their group, rules and state, with the last. Needs root (skips
# otherwise).
set -uo pipefail
here=$(dirname "$(realpath "$0")")
[ "$(id -u)" = 0 ] || { echo "skip: not root"; exit 77; }
work=$(mktemp -d)
user=tolvane-st$$
group=tolvane-stg$$
export TOLVANE_FIXTURE_STATE="$work/state" TOLVANE_FIXTURE_RULES="$work/rules" TOLVANE_FIXTURE_USERS=$user \
  TOLVANE_FIXTURE_LOCK="$work/lock" TOLVANE_FIXTURE_GROUP=$group
pids=()
cleanup() {
  kill "${pids[@]}" 2>/dev/null
  id "$user" >/dev/null 2>&1 && userdel --force --remove "$user"
  getent group "$group" >/dev/null && groupdel "$group"
  rm -rf "$work"
}
trap cleanup EXIT
failed=0
check() { if eval "$2"; then echo "ok   $1"; else echo "FAIL $1"; failed=1; fi; }

live_fixture() { # dir: a process that looks like the fixture's main sshd, with its pid file
  mkdir -p "$1"
  python3 -c 'import time; time.sleep(120)' -f "$1/main.conf" &
  pids+=($!)
  echo $! >"$1/main.pid"
}
live_fixture "$work/a"
live_fixture "$work/b"
"$here/system_state.sh" install "$work/a" && "$here/system_state.sh" install "$work/b"
check "installed" 'id "$user" >/dev/null 2>&1 && [ -d "/home/$user" ] && [ -f "$work/rules" ] &&
  [ -n "$("$here/system_state.sh" password "$user")" ]'
check "the user in the group, which alone may enter the fixtures' folders" \
  'id -nG "$user" | grep -qw "$group" && [ "$(stat -c %G:%a "$work/a")" = "$group:750" ] &&
  [ "$(stat -c %G:%a "$work/b")" = "$group:750" ]'
"$here/system_state.sh" release "$work/a"
check "kept while another fixture is live" 'id "$user" >/dev/null 2>&1 && [ -f "$work/rules" ]'
check "check passes while a fixture is live" '"$here/system_state.sh" check >/dev/null'
kill "${pids[1]}"
wait "${pids[1]}" 2>/dev/null
"$here/system_state.sh" release "$work/b"
check "removed with the last" '! id "$user" >/dev/null 2>&1 && [ ! -e "/home/$user" ] && [ ! -e "$work/rules" ] &&
  [ ! -e "$work/state" ] && ! getent group "$group" >/dev/null'
check "check passes with nothing left" '"$here/system_state.sh" check'
useradd "$user"
check "check names a user left" '[[ "$("$here/system_state.sh" check 2>&1)" == *"user $user"* ]]'
userdel "$user" 2>/dev/null
groupadd "$group"
check "check names the group left" '[[ "$("$here/system_state.sh" check 2>&1)" == *"group $group"* ]]'
exit $failed
