#!/usr/bin/env bash
# Start-up failures end the process with status 101 and one line on standard error; an unknown option
# answers with status 2.
# Usage: startup_failures.sh TOLVANE_SSH_BINARY APPLICATION_ID VERSION (inside an X server)
set -uo pipefail
app=$1
id=$2   # the data folder's name
version=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

expect_failure() { # name, expected last line, env... [-- arguments...]
  local name=$1 want=$2 vars=()
  shift 2
  while [ $# -gt 0 ] && [ "$1" != -- ]; do vars+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  env "${vars[@]}" timeout 60 "$app" "$@" >"$work/out" 2>"$work/err"
  local rc=$?
  local line
  line=$(grep -v '^$' "$work/err" | tail -n 1)
  if [ "$rc" != 101 ] || [ "$line" != "$want" ]; then
    echo "FAIL $name: status $rc, stderr: $(cat "$work/err")"
    failed=1
  else
    echo "ok   $name"
  fi
}

cd "$work"
expect_failure relative-data-dir \
  "Failed to setup app: error encountered during setup hook: Vault directory must be absolute" \
  XDG_DATA_HOME=rel/dir
test ! -e "$work/rel" || { echo "FAIL relative-data-dir: the relative directory was created"; failed=1; }

mkdir -p "$work/home/$id"
chmod 700 "$work/home/$id"
printf '{"autoLockMinutes":10,"disconnectOnLock":false}' >"$work/home/$id/preferences.json"
expect_failure bad-interval \
  "Failed to setup app: error encountered during setup hook: Choose a supported auto-lock interval" \
  XDG_DATA_HOME="$work/home"

head -c 1025 /dev/zero | tr '\0' ' ' >"$work/home/$id/preferences.json"
expect_failure oversized \
  "Failed to setup app: error encountered during setup hook: Preferences file exceeds limit" \
  XDG_DATA_HOME="$work/home"

# The cache folder, which the web process's sandbox binds writable, is refused as the data folder is: a
# link there (its target left as it was) and a folder above it that others can change.
rm "$work/home/$id/preferences.json"
mkdir -p "$work/cache/tolvane-ssh" "$work/dot-ssh"
chmod 755 "$work/dot-ssh"
ln -s "$work/dot-ssh" "$work/cache/tolvane-ssh/app"
expect_failure cache-folder-link \
  "The cache folder $work/cache/tolvane-ssh/app is a link; use the folder itself, or another folder." \
  XDG_DATA_HOME="$work/home" XDG_CACHE_HOME="$work/cache"
[ "$(stat -c %a "$work/dot-ssh")" = 755 ] && [ -z "$(ls -A "$work/dot-ssh")" ] ||
  { echo "FAIL cache-folder-link: the link's target was changed"; failed=1; }
mkdir -p "$work/shared/cache"
chmod 777 "$work/shared"
expect_failure cache-folder-in-open-folder \
  "The cache folder $work/shared/cache/tolvane-ssh/app lies inside $work/shared, which other users can change; use a folder whose parent folders only you or root can change." \
  XDG_DATA_HOME="$work/home" XDG_CACHE_HOME="$work/shared/cache"
test ! -e "$work/shared/cache/tolvane-ssh" ||
  { echo "FAIL cache-folder-in-open-folder: the cache folder was made"; failed=1; }
chmod 755 "$work/shared"

# An unknown option is a mistake of the command line, not a failed start: one sentence and status 2, read
# before the display is opened (so also without one), and after GTK has taken its own options.
expect_usage_error() { # name, env... -- arguments... (the last one the unknown option)
  local name=$1 vars=()
  shift
  while [ "$1" != -- ]; do vars+=("$1"); shift; done
  shift
  env "${vars[@]}" XDG_DATA_HOME="$work/home" timeout 60 "$app" "$@" >"$work/out" 2>"$work/err"
  local rc=$?
  if [ "$rc" != 2 ] || [ "$(cat "$work/err")" != "unknown option ${*: -1}; see --help" ] || [ -s "$work/out" ]; then
    echo "FAIL $name: status $rc, stdout: $(cat "$work/out"), stderr: $(cat "$work/err")"
    failed=1
  else
    echo "ok   $name"
  fi
}
expect_usage_error unknown-option-beside-gtks-own -- --display="$DISPLAY" --bogus
expect_usage_error unknown-option-without-display -u DISPLAY -u WAYLAND_DISPLAY -- --verbose

# --help and --version answer on standard output with status 0, also without a display.
expect_answer() { # name, expected first line, arguments...
  local name=$1 want=$2
  shift 2
  env -u DISPLAY -u WAYLAND_DISPLAY timeout 60 "$app" "$@" >"$work/out" 2>"$work/err"
  local rc=$?
  if [ "$rc" != 0 ] || [ "$(head -n 1 "$work/out")" != "$want" ] || [ -s "$work/err" ]; then
    echo "FAIL $name: status $rc, stdout: $(cat "$work/out"), stderr: $(cat "$work/err")"
    failed=1
  else
    echo "ok   $name"
  fi
}
expect_answer version "Tolvane SSH $version" --version
expect_answer help "Usage: tolvane-ssh [OPTION]" --help
expect_answer help-wins "Usage: tolvane-ssh [OPTION]" --version --help

# A data folder other accounts can change is refused before anything is written in it.
mkdir -p "$work/open/$id"
chmod 777 "$work/open/$id"
expect_failure open-data-folder \
  "Failed to setup app: error encountered during setup hook: The data folder $work/open/$id can be changed by other users; make it owner-only (chmod 700 $work/open/$id)." \
  XDG_DATA_HOME="$work/open"
[ -z "$(ls -A "$work/open/$id")" ] || { echo "FAIL open-data-folder: written into it"; failed=1; }

# Where bubblewrap cannot start its namespaces (here: replaced by false in a mount namespace of our own),
# the application says so in one sentence and runs without the sandbox until asked to quit.
if [ "$(id -u)" = 0 ] && unshare -m true 2>/dev/null; then
  mkdir -p "$work/plain"
  chmod 700 "$work/plain"
  XDG_DATA_HOME="$work/plain" XDG_CACHE_HOME="$work/plain/cache" unshare -m sh -c \
    'mount --bind /bin/false /usr/bin/bwrap && exec "$0"' "$app" >"$work/out" 2>"$work/err" &
  started=$!
  sleep 5
  # Still running: it came up without the sandbox; asked to quit, it quits.
  if kill -0 "$started" 2>/dev/null; then rc=running; else rc=ended; fi
  kill -TERM "$started" 2>/dev/null
  for _ in $(seq 1 100); do kill -0 "$started" 2>/dev/null || break; sleep 0.2; done
  kill -0 "$started" 2>/dev/null && { kill -KILL "$started"; rc=hung; }
  wait "$started"
  if [ "$rc" != running ] ||
     ! grep -qx "The page runs without its sandbox: bubblewrap cannot create its namespaces on this system." "$work/err"; then
    echo "FAIL no-sandbox: status $rc, stderr: $(cat "$work/err")"
    failed=1
  else
    echo "ok   no-sandbox"
  fi
else
  echo "skip no-sandbox: needs root for a mount namespace"
fi

exit $failed
