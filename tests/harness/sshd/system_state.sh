#!/usr/bin/env bash
# What the fixture adds to the system, shared by every checkout's fixture on this machine:
#   - the test users tolvane-test (no sudo), tolvane-sudo (may run anything through sudo with its password)
#     and tolvane-nopw (may run only /usr/bin/python3 through sudo without one), with home folders and
#     random passwords, and their group tolvane-fixture, the only one (besides root) that may enter a
#     fixture's folder;
#   - their sudo rules, /etc/sudoers.d/tolvane-fixture (checked by visudo);
#   - /var/lib/tolvane-fixture: the users' passwords (root only) and the registrations of live fixtures.
#
#   system_state.sh install <fixture dir>   registers the fixture, adds what is missing of the above and
#                                           opens the fixture's folder to the group (0750)
#   system_state.sh release <fixture dir>   unregisters it; the last live fixture to leave removes it all
#   system_state.sh password <user>         prints a test user's password (after install)
#   system_state.sh check                   with no live fixture left, fails naming whatever is still there
# A fixture counts as live while the sshd named by its own pid file runs its own configuration, so a
# fixture that was never stopped keeps nothing forever. Both run under one lock, outside the state folder
# (which goes with the last fixture), so a fixture starting meanwhile adds everything again.
set -euo pipefail

action=${1:?usage: system_state.sh install|release <fixture dir> | password <user>}
# The variables let the harness's own test work on names and folders of its own.
state=${TOLVANE_FIXTURE_STATE:-/var/lib/tolvane-fixture}
rules=${TOLVANE_FIXTURE_RULES:-/etc/sudoers.d/tolvane-fixture}
read -r -a users <<<"${TOLVANE_FIXTURE_USERS:-tolvane-test tolvane-sudo tolvane-nopw}"
group=${TOLVANE_FIXTURE_GROUP:-tolvane-fixture}
active="$state/active"
lock_dir=/run/lock
[ -d "$lock_dir" ] || lock_dir=/tmp
lock="${TOLVANE_FIXTURE_LOCK:-$lock_dir/tolvane-fixture.lock}"

if [ "$action" = password ]; then
  cat "$state/${2:?usage: system_state.sh password <user>}.password"
  exit 0
fi
dir=""
case "$action" in install | release) dir=$(realpath -m "${2:?usage: system_state.sh install|release <fixture dir>}") ;; esac
entry() { printf '%s/%s' "$active" "$(printf '%s' "$dir" | sha256sum | cut -c1-32)"; }

live() { # registration file
  local d pid
  d=$(cat "$1" 2>/dev/null) || return 1
  [ -s "$d/main.pid" ] || return 1
  pid=$(cat "$d/main.pid")
  tr '\0' ' ' < "/proc/$pid/cmdline" 2>/dev/null | grep -qF -- "-f $d/main.conf"
}

if [ "$action" = check ]; then
  for other in "$active"/*; do
    [ -e "$other" ] || continue
    if live "$other"; then echo "system_state: a fixture still runs ($(cat "$other"))"; exit 0; fi
  done
  left=()
  for name in "${users[@]}"; do id "$name" >/dev/null 2>&1 && left+=("user $name"); done
  for name in "${users[@]}"; do [ -e "/home/$name" ] && left+=("/home/$name"); done
  getent group "$group" >/dev/null && left+=("group $group")
  [ -e "$rules" ] && left+=("$rules")
  [ -e "$state" ] && left+=("$state")
  [ ${#left[@]} = 0 ] && exit 0
  echo "system_state: left behind after the last fixture stopped: ${left[*]}" >&2
  exit 1
fi
add_user() { # name: the user when missing, in the group, and its password (made once while the state lasts)
  local name=$1
  if ! id "$name" >/dev/null 2>&1; then
    useradd --create-home --shell /bin/bash --groups "$group" "$name"
  elif ! id -nG "$name" | tr ' ' '\n' | grep -qxF "$group"; then
    usermod --append --groups "$group" "$name"
  fi
  if [ ! -s "$state/$name.password" ]; then
    (umask 077; head -c 18 /dev/urandom | base64 | tr '+/' 'xy' > "$state/$name.password")
  fi
  echo "$name:$(cat "$state/$name.password")" | chpasswd
}

install_rules() {
  local tmp
  tmp=$(mktemp "$state/rules.XXXXXX")
  cat > "$tmp" <<'RULES'
# Installed by the Tolvane test fixture (tests/harness/sshd); removed when its last fixture stops.
Defaults:tolvane-sudo timestamp_timeout=0
Defaults:tolvane-nopw timestamp_timeout=0
tolvane-sudo ALL=(root) ALL
tolvane-nopw ALL=(root) NOPASSWD: /usr/bin/python3
RULES
  chmod 440 "$tmp"
  visudo -cq -f "$tmp"
  mv "$tmp" "$rules"
  # The whole set is checked too: sudo refuses to run at all when any file of /etc/sudoers.d is wrong.
  if ! visudo -cq; then
    rm -f "$rules"
    echo "sshd fixture: the system's sudo rules fail visudo -c once ours are added:" \
      "$(visudo -c 2>&1 | grep -v 'parsed OK' | head -n 3 | tr '\n' ' ')" >&2
    exit 1
  fi
}

remove_all() {
  rm -f "$rules"
  for name in "${users[@]}"; do
    if id "$name" >/dev/null 2>&1; then
      userdel --force --remove "$name" 2>/dev/null || userdel --force "$name"
    fi
  done
  if getent group "$group" >/dev/null; then groupdel "$group"; fi
  rm -rf "$state"
}

exec 9>"$lock"
flock 9
case "$action" in
  install)
    mkdir -p "$active"
    chmod 700 "$state" "$active"
    getent group "$group" >/dev/null || groupadd --system "$group"
    for name in "${users[@]}"; do add_user "$name"; done
    install_rules
    chgrp "$group" "$dir"
    chmod 750 "$dir"
    printf '%s\n' "$dir" > "$(entry)"
    ;;
  release)
    [ -d "$active" ] || exit 0
    rm -f "$(entry)"
    for other in "$active"/*; do
      [ -e "$other" ] || continue
      if live "$other"; then exit 0; fi
      rm -f "$other"
    done
    remove_all
    ;;
  *)
    echo "usage: system_state.sh install|release <fixture dir> | password <user>" >&2
    exit 2
    ;;
esac
