#!/usr/bin/env bash
# Unpacks Debian 12's own Node.js (its packages, with apt-get download and dpkg -x) into DIR and writes
# DIR/bin/node, which runs it. A bare Debian 12 builds the interface and runs its tests with this Node.js,
# so the tests use it too on a machine with a newer one, which would hide what 18 lacks.
# Usage: unpack.sh DIR   (prints DIR/bin)
set -euo pipefail
dir=$(realpath -m "$1")
arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -dumpmachine)

# Debian's own build, not another source's: the highest version the archive of debian.org offers.
debian_version() {
  apt-cache madison "$1" | awk -F'|' '$3 ~ /debian\.org/ { gsub(/ /, "", $2); print $2 }' |
    sort -V | tail -n 1
}

# DIR/bin/node: Debian's libnode reads its JavaScript modules from /usr/share/nodejs, a path fixed when it
# was built. The wrapper gives it that folder in a mount namespace of its own (bubblewrap), where
# /usr/share holds the system's entries and the unpacked nodejs, so nothing is written to the system.
write_wrapper() {
  local dir=$1 multiarch=$2
  cat >"$dir/bin/node" <<WRAPPER
#!/usr/bin/env bash
share=()
for entry in /usr/share/*; do
  [ "\${entry##*/}" = nodejs ] && continue
  if [ -L "\$entry" ]; then share+=(--symlink "\$(readlink "\$entry")" "\$entry")
  else share+=(--dev-bind "\$entry" "\$entry"); fi
done
exec bwrap --dev-bind / / --tmpfs /usr/share "\${share[@]}" --ro-bind "$dir/root/usr/share/nodejs" /usr/share/nodejs \\
  --setenv LD_LIBRARY_PATH "$dir/root/usr/lib/$multiarch" --die-with-parent "$dir/root/usr/bin/node" "\$@"
WRAPPER
  chmod +x "$dir/bin/node"
}

version=$(debian_version nodejs)
if [ -z "$version" ]; then
  echo "debian-node: Debian's archive offers no nodejs package (run apt-get update)" >&2
  exit 1
fi
if [ ! -x "$dir/bin/node" ] || [ "$(cat "$dir/version" 2>/dev/null)" != "$version" ]; then
  rm -rf "$dir"
  mkdir -p "$dir/debs" "$dir/root" "$dir/bin"
  # libnode's own libraries that a machine without Debian's Node.js may lack, and the JavaScript
  # modules Debian builds it against, which it loads from /usr/share/nodejs.
  packages=("nodejs=$version" "libnode108=$version" libc-ares2 libuv1 node-acorn node-cjs-module-lexer node-undici)
  # As root apt would download as its own user, who cannot write to the folder.
  sandbox=()
  [ "$(id -u)" != 0 ] || sandbox=(-o APT::Sandbox::User=root)
  (cd "$dir/debs" && apt-get download -q=2 "${sandbox[@]}" "${packages[@]}") || {
    echo "debian-node: could not download ${packages[*]} from Debian's archive" >&2
    exit 1
  }
  for deb in "$dir"/debs/*.deb; do dpkg -x "$deb" "$dir/root"; done
  write_wrapper "$dir" "$multiarch"
  echo "$version" >"$dir/version"
fi
echo "$dir/bin"
