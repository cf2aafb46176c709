#!/usr/bin/env bash
# build.sh's decisions with apt replaced by stubs on the PATH (no network, nothing built): it takes the newest
# version the index lists, stops with a sentence naming the version when that is not of the 0.11 series or
# when the patch does not apply to it, and keeps the build in use when the archive cannot be reached.
# Usage: build_test.sh
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/../../tests/support/shell_test.sh"

mkdir -p "$work/repo/third_party/libssh" "$work/bin"
cp "$here/build.sh" "$here/libssh.patch" "$work/repo/third_party/libssh/"
# apt-get: "update" fails when $OFFLINE is set; "source libssh=V" unpacks a tree that the patch cannot fit.
cat >"$work/bin/apt-get" <<'EOF'
#!/bin/sh
for a; do last=$a; done
case " $* " in
  *" update "*) [ -z "${OFFLINE:-}" ] ;;
  *" source "*) version=${last#libssh=}; upstream=${version%-*}; mkdir -p "libssh-$upstream/src" &&
    echo "int x;" >"libssh-$upstream/src/channels.c" ;;
esac
EOF
# apt-cache showsrc: the versions in $VERSIONS, and another package's in between.
cat >"$work/bin/apt-cache" <<'EOF'
#!/bin/sh
for v in $VERSIONS; do printf 'Package: libssh\nVersion: %s\n\nPackage: libssh2\nVersion: 9.9-1\n\n' "$v"; done
EOF
chmod +x "$work/bin/"*

run() { # run [ENV...]: output in $out, status in $rc
  out=$(env PATH="$work/bin:$PATH" TOLVANE_CACHE_DIR="$work/cache" "$@" bash "$work/repo/third_party/libssh/build.sh" 2>&1)
  rc=$?
}

run VERSIONS="0.11.5-0+deb13u1 0.12.1-1"
[ "$rc" = 1 ] && [[ "$out" == *"newest libssh is 0.12.1-1, not of the 0.11 series"* ]] ||
  fail "a newer series: status $rc: $out"

run VERSIONS="0.11.5-0+deb13u1 0.11.10-1 0.11.6-1"
[ "$rc" = 1 ] && [[ "$out" == *"does not apply to Debian's libssh 0.11.10-1"* ]] ||
  fail "a version the patch does not fit: status $rc: $out"
[ -e "$work/repo/.deps/libssh" ] && fail "a failed build was put in use"

run VERSIONS=""
[ "$rc" = 1 ] && [[ "$out" == *"lists no libssh"* ]] || fail "no libssh in the index: status $rc: $out"

run OFFLINE=1 VERSIONS="0.11.5-0+deb13u1"
[ "$rc" = 1 ] && [[ "$out" == *"could not fetch"* ]] || fail "offline without a build: status $rc: $out"

mkdir -p "$work/cache/libssh/0.11.5-0+deb13u1-old/lib" "$work/repo/.deps"
: >"$work/cache/libssh/0.11.5-0+deb13u1-old/lib/libssh.so.4"
ln -s "$work/cache/libssh/0.11.5-0+deb13u1-old" "$work/repo/.deps/libssh"
run OFFLINE=1 VERSIONS="0.11.5-0+deb13u1"
[ "$rc" = 0 ] && [[ "$out" == *"keeping libssh 0.11.5-0+deb13u1-old"* ]] || fail "offline with a build: status $rc: $out"

finish "third_party/libssh/build.sh"
