#!/usr/bin/env bash
# The Debian package made from the install rules: lintian finds no error; its desktop entry and AppStream
# metainfo validate; its program has no test automation; and, as root, `apt-get install ./PACKAGE` installs
# it with what it needs, `tolvane-ssh --version` answers from the installed path, and `apt-get remove` leaves
# none of its files behind.
# Usage: package_test.sh BUILD_DIR (inside an X server)
set -uo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "FAIL $*"; failed=1; }
ok() { echo "ok   $*"; }
id=app.tolvane.ssh

if ! cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log"
  echo "FAIL cpack"
  exit 1
fi
deb=$(ls "$work"/out/tolvane-ssh_*.deb 2>/dev/null)
[ -f "$deb" ] || { echo "FAIL no package in $work/out: $(ls "$work/out")"; exit 1; }
ok "package $(basename "$deb")"
dpkg-deb -f "$deb" Depends | grep -q libwebkit2gtk-4.1 && dpkg-deb -f "$deb" Depends | grep -q "libcurl4 " &&
  ok "dependencies from dpkg-shlibdeps, and libcurl4 (loaded when first used)" ||
  fail "dependencies: $(dpkg-deb -f "$deb" Depends)"
lintian --fail-on error "$deb" >"$work/lintian" 2>&1 && ok "lintian: no error" ||
  fail "lintian: $(grep -v 'root privileges' "$work/lintian")"

dpkg-deb -x "$deb" "$work/root"
desktop-file-validate "$work/root/usr/share/applications/$id.desktop" && ok "desktop entry valid" ||
  fail "desktop-file-validate"
appstreamcli validate --no-net "$work/root/usr/share/metainfo/$id.metainfo.xml" >"$work/appstream" 2>&1 &&
  ok "metainfo valid" || fail "appstreamcli: $(cat "$work/appstream")"
for size in 16 24 32 48 64 128 256; do
  [ -s "$work/root/usr/share/icons/hicolor/${size}x${size}/apps/$id.png" ] || fail "no ${size}x${size} icon"
done
XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache" timeout 60 "$work/root/usr/bin/tolvane-ssh" --automation \
  >/dev/null 2>"$work/automation"
rc=$?
[ "$rc" = 101 ] && grep -q 'unknown option `--automation`' "$work/automation" && ok "no test automation" ||
  fail "the packaged program took --automation: status $rc, $(cat "$work/automation")"

if [ "$(id -u)" != 0 ]; then
  echo "skip installing (not root)"
  exit $failed
fi
# Other checkouts' test runs install the same package: one at a time, and never one a person installed.
exec 9>/tmp/tolvane-ssh-package-test.lock
flock 9
if dpkg-query -W -f='${Status}' tolvane-ssh 2>/dev/null | grep -q "install ok installed"; then
  echo "skip installing (tolvane-ssh is installed on this machine)"
  exit $failed
fi
apt=(env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 -y -qq)
if "${apt[@]}" install "$deb" >"$work/install" 2>&1; then
  ok "apt-get install"
  version=$(/usr/bin/tolvane-ssh --version)
  [ "$version" = "Tolvane SSH 0.1.0" ] && ok "installed --version: $version" || fail "installed --version: $version"
  desktop-file-validate "/usr/share/applications/$id.desktop" || fail "installed desktop entry"
  dpkg -L tolvane-ssh >"$work/files"
  "${apt[@]}" remove tolvane-ssh >"$work/remove" 2>&1 || fail "apt-get remove: $(cat "$work/remove")"
  left=$(while read -r f; do [ -f "$f" ] && echo "$f"; done <"$work/files")
  [ -z "$left" ] && ok "apt-get remove left no file" || fail "left after apt-get remove: $left"
else
  fail "apt-get install: $(cat "$work/install")"
fi
exit $failed
