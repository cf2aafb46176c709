#!/usr/bin/env bash
# The Debian package made from the install rules: lintian finds no error; its description is in Debian's
# format; its copyright file is in Debian's machine-readable format and names every bundled component,
# the interface's npm packages as its lock file has them; its desktop entry and AppStream metainfo
# validate; its program loads libssh from the package's private folder and has no test automation; and, as
# root, it installs and removes cleanly (install_check.sh).
# Usage: package_test.sh BUILD_DIR APPLICATION_ID VERSION (inside an X server)
set -uo pipefail
build=$1
id=$2
version=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "FAIL $*"; failed=1; }
ok() { echo "ok   $*"; }

if ! cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log"
  echo "FAIL cpack"
  exit 1
fi
deb=$(ls "$work"/out/tolvane-ssh_*.deb 2>/dev/null)
[ -f "$deb" ] || { echo "FAIL no package in $work/out: $(ls "$work/out")"; exit 1; }
ok "package $(basename "$deb")"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] && ok "package version $version" ||
  fail "package version $(dpkg-deb -f "$deb" Version), the build's is $version"
dpkg-deb -f "$deb" Depends | grep -q libwebkit2gtk-4.1 && dpkg-deb -f "$deb" Depends | grep -q "libcurl4 " &&
  ok "dependencies from dpkg-shlibdeps, and libcurl4 (loaded when first used)" ||
  fail "dependencies: $(dpkg-deb -f "$deb" Depends)"
# lintian's scratch files (/tmp/mldbm-elf-*, which it leaves behind) go into our folder.
TMPDIR="$work" lintian --fail-on error "$deb" >"$work/lintian" 2>&1 && ok "lintian: no error" ||
  fail "lintian: $(grep -v 'root privileges' "$work/lintian")"

# The extended description: every line one space and text (a second space would show it verbatim), or " ."
# between paragraphs.
dpkg-deb -f "$deb" Description | tail -n +2 >"$work/description"
bad=$(grep -v -e '^ [^ ]' -e '^ \.$' "$work/description")
[ -s "$work/description" ] && [ -z "$bad" ] && ok "description in Debian's format" ||
  fail "description lines: '$bad' in $(cat "$work/description")"

dpkg-deb -x "$deb" "$work/root"
root=$(cd "$(dirname "$0")/../.." && pwd)
/usr/bin/python3 "$(dirname "$0")/check_copyright.py" "$work/root/usr/share/doc/tolvane-ssh/copyright" \
  "$root/apps/client/ui/package-lock.json" >"$work/copyright" 2>&1 &&
  ok "copyright file: machine-readable, every bundled component" || fail "copyright file: $(cat "$work/copyright")"
desktop-file-validate "$work/root/usr/share/applications/$id.desktop" && ok "desktop entry valid" ||
  fail "desktop-file-validate"
appstreamcli validate --no-net "$work/root/usr/share/metainfo/$id.metainfo.xml" >"$work/appstream" 2>&1 &&
  ok "metainfo valid" || fail "appstreamcli: $(cat "$work/appstream")"
for size in 16 24 32 48 64 128 256 512; do
  [ -s "$work/root/usr/share/icons/hicolor/${size}x${size}/apps/$id.png" ] || fail "no ${size}x${size} icon"
done
[ -s "$work/root/usr/share/icons/hicolor/scalable/apps/$id.svg" ] || fail "no scalable icon"
# libssh is the package's own shared library, which the program loads from its private folder: a user can
# put a build of their own in its place. Nothing of libssh is linked into the program itself.
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
private=/usr/lib/$multiarch/tolvane-ssh
program=$work/root/usr/bin/tolvane-ssh
runpath=$(readelf -dW "$program" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
needed=$(readelf -dW "$program" | sed -n 's/.*(NEEDED).*\[\(libssh[^]]*\)\]/\1/p')
[ "$runpath" = "$private" ] && [ "$needed" = libssh.so.4 ] && [ -f "$work/root$private/libssh.so.4" ] &&
  ok "the program loads libssh.so.4 from $private" ||
  fail "libssh: RUNPATH '$runpath', needs '$needed', files: $(find "$work/root/usr/lib" -name 'libssh*')"
library_defines=$(nm -D --defined-only "$work/root$private/libssh.so.4")
program_defines=$(nm -D --defined-only "$program")
program_needs=$(nm -D --undefined-only "$program")
grep -q ' T ssh_channel_set_window@@' <<<"$library_defines" && ! grep -q ' T ssh_' <<<"$program_defines" &&
  grep -q ' ssh_channel_set_window@' <<<"$program_needs" &&
  ok "libssh's functions, the patch's included, come from the library, none from the program" ||
  fail "libssh's functions are not the library's alone"

# Not installed, the program finds its library in the unpacked folder only when told.
LD_LIBRARY_PATH="$work/root$private" XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache" timeout 60 "$program" --automation \
  >/dev/null 2>"$work/automation"
rc=$?
[ "$rc" = 2 ] && [ "$(cat "$work/automation")" = "unknown option --automation; see --help" ] &&
  ok "no test automation" ||
  fail "the packaged program took --automation: status $rc, $(cat "$work/automation")"

if [ "$(id -u)" != 0 ]; then
  echo "skip installing (not root)"
  exit $failed
fi
bash "$(dirname "$0")/install_check.sh" "$deb" "$id" "$version" || failed=1
exit $failed
