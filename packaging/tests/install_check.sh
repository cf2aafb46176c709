#!/usr/bin/env bash
# The package on the system, as root: `apt-get install ./PACKAGE` installs it with what it needs,
# `tolvane-ssh --version` answers from the installed path, the program loads libssh from the
# package's private folder, and `apt-get remove` leaves none of its files
# behind. What this installs is removed on every exit, also when interrupted, and the check fails when
# the package is still installed then. A package a person installed is never touched: a marker file says
# that this check installed it, so the next run also removes one that a killed run left behind.
# Usage: install_check.sh PACKAGE.deb APPLICATION_ID VERSION (as root)
set -uo pipefail
deb=$(realpath "$1")
id=$2
want_version=$3
marker=/var/lib/tolvane-ssh-package-test
work=$(mktemp -d)
failed=0
fail() { echo "FAIL $*"; failed=1; }
ok() { echo "ok   $*"; }
apt=(env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 -y -qq)

installed() { dpkg-query -W -f='${Status}' tolvane-ssh 2>/dev/null | grep -q "ok installed\|half\|unpacked"; }

# Removes the package this check installed; true when it is gone (the marker then goes too).
remove_ours() {
  [ -e "$marker" ] || return 0
  if installed; then
    "${apt[@]}" remove tolvane-ssh >"$work/remove" 2>&1 ||
      # An install cut short leaves dpkg's state half done, which apt refuses to work on.
      dpkg --remove --force-remove-reinstreq tolvane-ssh >>"$work/remove" 2>&1
  fi
  if installed; then
    echo "FAIL tolvane-ssh is still installed: $(cat "$work/remove")"
    return 1
  fi
  rm -f "$marker"
}

finish() {
  local status=$?
  remove_ours || status=1
  rm -rf "$work"
  exit "$status"
}

# Other checkouts' test runs install the same package: one at a time.
exec 9>/tmp/tolvane-ssh-package-test.lock
flock 9
if installed; then
  if [ ! -e "$marker" ]; then
    echo "skip installing (tolvane-ssh is installed on this machine)"
    rm -rf "$work"
    exit 0
  fi
  remove_ours || exit 1
  ok "removed the tolvane-ssh an interrupted check had left installed"
fi
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

echo "installed by $0 for $deb" >"$marker"
if "${apt[@]}" install "$deb" >"$work/install" 2>&1; then
  ok "apt-get install"
  version=$(/usr/bin/tolvane-ssh --version)
  [ "$version" = "Tolvane SSH $want_version" ] && ok "installed --version: $version" || fail "installed --version: $version"
  desktop-file-validate "/usr/share/applications/$id.desktop" || fail "installed desktop entry"
  private=/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/tolvane-ssh/libssh.so.4
  loaded=$(ldd /usr/bin/tolvane-ssh | awk '$1 == "libssh.so.4" { print $3 }')
  [ "$loaded" = "$private" ] && ok "installed, it loads $private" || fail "installed, it loads libssh from '$loaded'"
  dpkg -L tolvane-ssh >"$work/files"
  "${apt[@]}" remove tolvane-ssh >"$work/remove" 2>&1 || fail "apt-get remove: $(cat "$work/remove")"
  left=$(while read -r f; do [ -f "$f" ] && echo "$f"; done <"$work/files")
  [ -z "$left" ] && ok "apt-get remove left no file" || fail "left after apt-get remove: $left"
else
  fail "apt-get install: $(cat "$work/install")"
fi
exit $failed
