#!/usr/bin/env bash
# Runs a command inside an X server of its own: Xvfb chooses a free display number itself (-displayfd) and
# holds its lock file, so suites started at the same moment, in this run or beside another, never share or
# fight over a display, as guessing a number first (xvfb-run -a) can. It gets no session bus unless the
# caller has one.
# Usage: with_display.sh [-s "SERVER ARGUMENTS"] COMMAND [ARGUMENT...]
set -uo pipefail

server_args=(-screen 0 1280x1024x24)
if [ "${1:-}" = -s ]; then
  read -r -a server_args <<<"$2"
  shift 2
fi
[ $# -gt 0 ] || { echo "usage: with_display.sh [-s \"SERVER ARGUMENTS\"] COMMAND [ARGUMENT...]" >&2; exit 2; }

work=$(mktemp -d)
server=
cleanup() {
  if [ -n "$server" ]; then
    kill "$server" 2>/dev/null
    wait "$server" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM INT

# A cookie of our own, so only this command's clients reach the server. The server loads every cookie of
# its file whatever display it names; the clients look theirs up under the number the server chose.
export XAUTHORITY="$work/Xauthority"
cookie=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
touch "$XAUTHORITY"
xauth -q add :0 . "$cookie"

mkfifo "$work/displayfd"
# -noreset: by default the server resets when its last client leaves, and a client that connects during
# the reset can fail to open the display; a suite that starts the application again and again, as
# the quit sequence does, meets that window on a loaded machine.
Xvfb -displayfd 3 -auth "$XAUTHORITY" -nolisten tcp -noreset "${server_args[@]}" 3>"$work/displayfd" \
  2>"$work/server.log" &
server=$!
number=
read -r -t 30 number <"$work/displayfd"
if [ -z "$number" ]; then
  echo "with_display: Xvfb did not start: $(cat "$work/server.log")" >&2
  exit 1
fi
xauth -q add ":$number" . "$cookie"
export DISPLAY=":$number"
# Without a session bus of the caller's, the command has none: an address where none listens. Left unset,
# GLib would start one over X11 (dbus-x11) at the first launch, which every later launch on this display
# would share, with the first one's folders long removed (its accessibility bus's socket among them).
[ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] || export DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-session-bus"

"$@"
