#!/usr/bin/env bash
# The README's run command with nothing to rebuild beside starting the built program directly: launch to
# the mapped window, rounds alternating, each launch on fresh folders. Prints the medians and their ratio.
# Every program it started is ended when it ends, also when interrupted.
# Usage (inside an X server, after one `bash scripts/run.sh`): run_command_bench.sh [ROUNDS]
set -u
cd "$(dirname "$0")/../.."
rounds=${1:-7}
app=build-app/apps/client/shell/tolvane-ssh
work=$(mktemp -d)
# The set-up's libssh builds stay where the run command keeps them, whatever the launches' folders.
export TOLVANE_CACHE_DIR="${TOLVANE_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/tolvane-ssh}"

launched=""
# Ends a launch: asked first, as a desktop's session does; killed when it has not ended in 10 s.
end_launch() {
  kill "$1" 2>/dev/null
  for _ in $(seq 100); do
    kill -0 "$1" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$1" 2>/dev/null
  wait "$1" 2>/dev/null
}
finish() {
  [ -n "$launched" ] && end_launch "$launched"
  rm -rf "$work"
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

# The process's mapped windows, found as a desktop finds them: among the window manager's clients
# (_NET_CLIENT_LIST) where one runs, else among the root window's children (a reparenting window manager
# puts each client in a frame of its own, so there the root's children are frames), by _NET_WM_PID.
windows_of() {
  local ids id
  ids=$(xprop -root -notype _NET_CLIENT_LIST 2>/dev/null | grep -o '0x[0-9a-f]*')
  [ -n "$ids" ] || ids=$(xwininfo -root -children 2>/dev/null | awk '$1 ~ /^0x/ {print $1}')
  for id in $ids; do
    [[ "$(xprop -id "$id" -notype _NET_WM_PID 2>/dev/null)" == *" = $1" ]] || continue
    xwininfo -id "$id" 2>/dev/null | grep -q IsViewable && echo "$id"
  done
}
launch() { # command...: seconds from launch to the mapped window
  local home start pid
  home=$(mktemp -d "$work/home.XXXXXX")
  start=$(date +%s.%N)
  XDG_DATA_HOME="$home/data" XDG_CACHE_HOME="$home/cache" XDG_CONFIG_HOME="$home/config" "$@" >/dev/null \
    2>"$home/err" &
  pid=$!
  launched=$pid
  until [ -n "$(windows_of "$pid")" ]; do
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "run_command_bench: $* ended without a window: $(tail -n 5 "$home/err")" >&2
      exit 1
    fi
    sleep 0.02
  done
  awk -v end="$(date +%s.%N)" -v start="$start" 'BEGIN {printf "%.3f\n", end - start}'
  end_launch "$pid"
  launched=""
}
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
launch "$app" >/dev/null # warm the caches
for _ in $(seq "$rounds"); do
  launch bash scripts/run.sh >>"$work/run"
  launch "$app" >>"$work/direct"
done
run=$(median <"$work/run")
direct=$(median <"$work/direct")
echo "run command: median ${run}s ($(sort -n "$work/run" | tr '\n' ' '))"
echo "program:     median ${direct}s ($(sort -n "$work/direct" | tr '\n' ' '))"
echo "ratio run command / program: $(awk -v a="$run" -v b="$direct" 'BEGIN {printf "%.2f", a / b}')"
