#!/usr/bin/env bash
# The sudo rules of the fixture's administrator-save users, shared by every checkout's fixture:
#   sudoers.sh install <fixture dir>   registers the fixture and installs the rules (checked by visudo)
#   sudoers.sh release <fixture dir>   unregisters it; the last live fixture to leave removes the rules
# A fixture counts as live while the sshd named by its own pid file runs its own configuration, so a
# fixture that was never stopped does not keep the rules forever.
set -euo pipefail

action=${1:?usage: sudoers.sh install|release <fixture dir>}
dir=$(realpath -m "${2:?usage: sudoers.sh install|release <fixture dir>}")
state=/var/lib/tolvane-fixture
rules=/etc/sudoers.d/tolvane-fixture
active="$state/active"
mkdir -p "$active"
chmod 700 "$state" "$active"
entry="$active/$(printf '%s' "$dir" | sha256sum | cut -c1-32)"

live() { # registration file
  local d pid
  d=$(cat "$1" 2>/dev/null) || return 1
  [ -s "$d/main.pid" ] || return 1
  pid=$(cat "$d/main.pid")
  tr '\0' ' ' < "/proc/$pid/cmdline" 2>/dev/null | grep -qF -- "-f $d/main.conf"
}

exec 9>"$state/sudoers.lock"
flock 9
case "$action" in
  install)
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
    visudo -cq
    printf '%s\n' "$dir" > "$entry"
    ;;
  release)
    rm -f "$entry"
    for other in "$active"/*; do
      [ -e "$other" ] || continue
      if live "$other"; then exit 0; fi
      rm -f "$other"
    done
    rm -f "$rules"
    ;;
  *)
    echo "usage: sudoers.sh install|release <fixture dir>" >&2
    exit 2
    ;;
esac
