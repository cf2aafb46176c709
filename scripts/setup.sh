#!/usr/bin/env bash
# Installs what building and running Tolvane SSH needs on Debian 12: only what is missing, quietly; and builds
# the libssh the project links (third_party/libssh). With --test it adds what the tests need (scripts/test.sh).
# Usage: setup.sh [--test]
set -euo pipefail
cd "$(dirname "$0")/.."
step_prefix=setup
. scripts/steps.sh

with_tests=0
case "${1:-}" in
  "") ;;
  --test) with_tests=1 ;;
  *)
    echo "setup: unknown option $1 (usage: setup.sh [--test])" >&2
    exit 2
    ;;
esac

# Building and running the application (the README lists the same two sets).
run_packages=(
  build-essential cmake ninja-build pkg-config git
  libboost1.81-dev libsodium-dev nlohmann-json3-dev libcurl4-openssl-dev libbrotli-dev libicu-dev libssl-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libglib2.0-dev glib-networking gsettings-desktop-schemas librsvg2-bin
  bubblewrap xdg-dbus-proxy
  ca-certificates openssl
  dpkg-dev patch xz-utils zlib1g-dev debian-archive-keyring
  file # cpack's look at the package's programs and libraries (the README's install command)
)
# What the tests add: the test libraries, the OpenSSH server fixture, a web driver, a browser for the
# interface's screen tests, the checks of the desktop files and the package; dbus-x11, which lets GLib start
# a session bus over X11 as a desktop's does, so that the tests without a bus cover that case.
test_packages=(
  clang-format clang libclang-rt-14-dev gdb
  libgtest-dev libgmock-dev libbenchmark-dev
  webkit2gtk-driver xvfb xauth x11-utils xclip xdotool dbus-daemon dbus-x11 chromium
  openssh-server openssh-client sudo argon2 python3 python3-cryptography curl iproute2
  desktop-file-utils appstream lintian python3-debian openbox
)
packages=("${run_packages[@]}")
[ "$with_tests" = 1 ] && packages+=("${test_packages[@]}")

# Runs a command up to four times, pausing longer after each failure.
retry() {
  local attempt
  for attempt in 1 2 3; do
    "$@" && return 0
    echo "'$*' failed (attempt $attempt); trying again"
    sleep $((attempt * ${TOLVANE_RETRY_SECONDS:-10}))
  done
  "$@"
}

# No package's install script runs: they would run with the set-up's rights (root's, under sudo). What the
# interface's build needs of them comes without (esbuild's program is in its platform package).
npm_ci() { (cd "$1" && retry npm ci --ignore-scripts --loglevel=error); }

# One query for all of them: a package is missing unless dpkg lists it as installed.
installed=" $({ dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null || true; } |
  awk '$4 == "installed" { sub(/:.*/, "", $1); printf "%s ", $1 }') "
missing=()
for p in "${packages[@]}"; do
  [[ "$installed" == *" $p "* ]] || missing+=("$p")
done
# Node.js and npm: the machine's own when present (they ship together), else Debian's.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi
if [ ${#missing[@]} -gt 0 ]; then
  # Installing needs root: as root directly, otherwise through sudo (which asks for your password).
  as_root=()
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null 2>&1; then
      say "missing packages (install them as root, or install sudo): ${missing[*]}" >&2
      exit 1
    fi
    as_root=(sudo)
  fi
  # A freshly booted machine may still hold the package lock (its own upgrades) or meet a registry hiccup:
  # wait for the lock, and try again a few times before giving up.
  apt=("${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get)
  wait_for_lock=(-o DPkg::Lock::Timeout=600)
  install=(install -y -q --no-install-recommends "${wait_for_lock[@]}" "${missing[@]}")
  step "the package lists" "reading Debian's package lists" \
    retry "${apt[@]}" update -q "${wait_for_lock[@]}"
  # What the download costs, from apt's own list of what it would fetch.
  download=$(apt-get --print-uris -qq install --no-install-recommends "${missing[@]}" 2>/dev/null |
    awk '{ n++; bytes += $3 } END { printf "%d package%s, %d MiB to download", n, n == 1 ? "" : "s", bytes / 1048576 }' || true)
  what="${#missing[@]} Debian packages"
  needs="they need"
  [ ${#missing[@]} = 1 ] && what="1 Debian package" && needs="it needs"
  step "installing packages" "installing $what and what $needs (${download:-its size unknown})" \
    retry "${apt[@]}" "${install[@]}"
fi

# The Node.js the interface is built with (Debian 12's own is 18.20): every package the lock files pin
# declares that it runs on it.
node_minimum=18.20.0
node_version=$(node --version 2>/dev/null || true)
node_version=${node_version#v}
if ! printf '%s\n%s\n' "$node_minimum" "${node_version:-0}" | sort -V -C; then
  say "the interface needs Node.js $node_minimum or newer, and this machine's node is ${node_version:-not working};" \
    "install Debian 12's own (sudo apt-get install nodejs npm) or a newer one" >&2
  exit 1
fi

# libssh, from Debian 13's source package with our patch, built once per version into the cache.
step "the SSH library" "" third_party/libssh/build.sh

# The web interface's packages, pinned by the committed lock file.
if [ -f apps/client/ui/package-lock.json ]; then
  if [ ! -d apps/client/ui/node_modules ] || [ apps/client/ui/package-lock.json -nt apps/client/ui/node_modules/.package-lock.json ]; then
    step "the interface's packages" "installing the interface's npm packages from the lock file" \
      npm_ci apps/client/ui
  fi
fi

# The official MCP client that the MCP endpoint's tests drive, pinned by its lock file.
if [ "$with_tests" = 1 ] && [ -f tests/mcp/package-lock.json ]; then
  if [ ! -d tests/mcp/node_modules ] || [ tests/mcp/package-lock.json -nt tests/mcp/node_modules/.package-lock.json ]; then
    step "the MCP test client's packages" "installing the MCP test client's npm packages from its lock file" \
      npm_ci tests/mcp
  fi
fi
