#!/usr/bin/env bash
# Builds the libssh the project links: Debian 13's newest 0.11.x source package, fetched through a private apt
# configuration (the machine's own apt sources and state stay untouched, no root needed), with
# libssh.patch applied, as a shared library (libssh.so.4) that the program loads from a folder of its own.
# Each version and patch is built once, into the cache
# (${TOLVANE_CACHE_DIR:-~/.cache/tolvane-ssh}/libssh/<version>-<hash>); <repository>/.deps/libssh then points
# at the build in use. Called by scripts/setup.sh; prints only what it fetched and built.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
series=0.11
patch_file="$here/libssh.patch"
cache="${TOLVANE_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/tolvane-ssh}/libssh"
link="$root/.deps/libssh"
# A build is reused only while both the patch and the way it is built stay the same.
key="$(cat "$patch_file" "$here/build.sh" | sha256sum | cut -c1-12)"

say() { echo "setup: $*" >&2; }

mkdir -p "$cache" "$root/.deps"
exec 9>"$cache/.lock" # one set-up at a time builds into the shared cache
flock 9

# Within a day of the last look at Debian's index a repeat set-up keeps the build in use (a newer Debian
# version, such as a security update, is taken up by the first set-up of the next day).
checked="$cache/checked-$key"
if [ -e "$link/lib/libssh.so.4" ] && [[ "$(readlink -f "$link")" == *"-$key" ]] &&
   [ -n "$(find "$checked" -mmin -1440 2>/dev/null)" ]; then
  exit 0
fi

# The private apt configuration: Debian 13's source index only, its own lists, cache and state.
apt_dir="$cache/apt"
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/sources.list.d" \
  "$apt_dir/preferences.d" "$apt_dir/trusted.gpg.d"
[ -f "$apt_dir/status" ] || : >"$apt_dir/status"
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
cat >"$apt_dir/sources.list" <<EOF
deb-src [signed-by=$keyring] http://deb.debian.org/debian trixie main
deb-src [signed-by=$keyring] http://deb.debian.org/debian-security trixie-security main
EOF
apt_options=(
  -o "Dir::Etc::sourcelist=$apt_dir/sources.list" -o "Dir::Etc::sourceparts=$apt_dir/sources.list.d"
  -o "Dir::Etc::preferences=$apt_dir/preferences" -o "Dir::Etc::preferencesparts=$apt_dir/preferences.d"
  -o "Dir::Etc::trusted=$apt_dir/trusted.gpg" -o "Dir::Etc::trustedparts=$apt_dir/trusted.gpg.d"
  -o "Dir::State::lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache" -o "Dir::State::status=$apt_dir/status"
  # apt downloads as this user (it can only switch users as root, and its own _apt user cannot reach a
  # home folder's cache)
  -o "APT::Sandbox::User=$(id -un)"
)

if ! apt-get "${apt_options[@]}" -qq update >"$apt_dir/update.log" 2>&1; then
  if [ -e "$link/lib/libssh.so.4" ]; then
    say "could not reach Debian's archive (see $apt_dir/update.log); keeping libssh $(basename "$(readlink -f "$link")")"
    exit 0
  fi
  say "could not fetch Debian 13's libssh source index (see $apt_dir/update.log)"
  exit 1
fi

# The newest version of the source package libssh that the index offers.
version=""
for candidate in $(apt-cache "${apt_options[@]}" showsrc libssh |
    awk '/^Package: /{p=$2} /^Version: /{if (p=="libssh") print $2}'); do
  if [ -z "$version" ] || dpkg --compare-versions "$candidate" gt "$version"; then version="$candidate"; fi
done
if [ -z "$version" ]; then
  say "Debian 13's source index lists no libssh package"
  exit 1
fi
upstream="${version#*:}"
upstream="${upstream%-*}"
case "$upstream" in
  "$series".*) ;;
  *)
    say "Debian 13's newest libssh is $version, not of the $series series third_party/libssh/libssh.patch" \
      "is written for; port the patch and the project to it"
    exit 1
    ;;
esac

dest="$cache/$version-$key"
if [ ! -e "$dest/lib/libssh.so.4" ]; then
  say "building libssh $version (Debian 13's source) with our patch, once, into $dest"
  work="$(mktemp -d "$cache/work.XXXXXX")"
  trap 'rm -rf "$work"' EXIT
  # apt checks the package's files against the signed index it fetched; dpkg-source applies Debian's patches.
  if ! (cd "$work" && apt-get "${apt_options[@]}" -qq source "libssh=$version") >"$work/source.log" 2>&1; then
    cat "$work/source.log" >&2
    say "could not fetch the source of Debian's libssh $version"
    exit 1
  fi
  source_dir="$(find "$work" -mindepth 1 -maxdepth 1 -type d -name 'libssh-*' | head -n 1)"
  if ! patch -d "$source_dir" -p1 -s -f --dry-run <"$patch_file" >/dev/null 2>&1; then
    say "third_party/libssh/libssh.patch does not apply to Debian's libssh $version; rework the patch" \
      "for that version"
    exit 1
  fi
  patch -d "$source_dir" -p1 -s -f <"$patch_file"

  # The compiler and linker flags Debian builds its libssh package with, hardening included, and stack clash
  # protection, which Debian 12's dpkg-buildflags does not give (as cmake/hardening.cmake adds it to ours).
  export DEB_BUILD_MAINT_OPTIONS=hardening=+all
  cflags="$(cd "$source_dir" && dpkg-buildflags --get CPPFLAGS) $(cd "$source_dir" && dpkg-buildflags --get CFLAGS)"
  cflags="$cflags -fstack-clash-protection"
  ldflags="$(cd "$source_dir" && dpkg-buildflags --get LDFLAGS)"
  # Only the shared library: no static one, examples, tests or GSSAPI. It is shared so that whoever has the
  # program can put a libssh of their own build in its place (the LGPL's terms for a program that uses it).
  if ! { cmake -S "$source_dir" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=None \
        -DCMAKE_C_FLAGS="$cflags" -DCMAKE_SHARED_LINKER_FLAGS="$ldflags" \
        -DCMAKE_INSTALL_PREFIX="$dest.partial" -DCMAKE_INSTALL_LIBDIR=lib -DLIB_INSTALL_DIR="$dest.partial/lib" \
        -DBUILD_SHARED_LIBS=ON -DBUILD_STATIC_LIB=OFF -DWITH_GSSAPI=OFF -DWITH_EXAMPLES=OFF \
        -DUNIT_TESTING=OFF -DCLIENT_TESTING=OFF -DSERVER_TESTING=OFF &&
      cmake --build "$work/build" && rm -rf "$dest.partial" && cmake --install "$work/build"; } \
      >"$work/build.log" 2>&1; then
    tail -n 40 "$work/build.log" >&2
    say "building Debian's libssh $version failed"
    exit 1
  fi
  # The project links the library and its headers itself (libssh.cmake); the installed package files name
  # the folder the build went into, so they go. The library is kept under its soname alone, as one file.
  rm -rf "$dest.partial/lib/pkgconfig" "$dest.partial/lib/cmake"
  library=$(readlink -f "$dest.partial/lib/libssh.so.4")
  rm -f "$dest.partial/lib/libssh.so.4" "$dest.partial/lib/libssh.so"
  mv "$library" "$dest.partial/lib/libssh.so.4"
  mv "$dest.partial" "$dest"
fi
ln -sfn "$dest" "$link"
touch "$checked"
