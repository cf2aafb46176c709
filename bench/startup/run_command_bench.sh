#!/usr/bin/env bash
# The README's run command with nothing to rebuild beside starting the built program directly: launch to
# the mapped window, rounds alternating, each launch on fresh folders. Prints the medians and their ratio.
# Usage (inside an X server, after one `bash scripts/run.sh`): run_command_bench.sh [ROUNDS]
set -u
cd "$(dirname "$0")/../.."
rounds=${1:-7}
app=build-app/apps/client/shell/tolvane-ssh
work=$(mktemp -d)
# The set-up's libssh builds stay where the run command keeps them, whatever the launches' folders.
export TOLVANE_CACHE_DIR="${TOLVANE_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/tolvane-ssh}"
trap 'rm -rf "$work"' EXIT

mapped() {
  xwininfo -root -children 2>/dev/null | awk '/"Tolvane SSH"/ {print $1}' | while read -r id; do
    xwininfo -id "$id" | grep -q IsViewable && echo "$id"
  done | grep -q .
}
launch() { # command...: seconds from launch to the mapped window
  local home start pid
  home=$(mktemp -d "$work/home.XXXXXX")
  start=$(date +%s.%N)
  XDG_DATA_HOME="$home/data" XDG_CACHE_HOME="$home/cache" XDG_CONFIG_HOME="$home/config" "$@" >/dev/null 2>&1 &
  pid=$!
  until mapped; do sleep 0.02; done
  echo "$(date +%s.%N) - $start" | bc
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  until ! mapped; do sleep 0.05; done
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
echo "ratio run command / program: $(echo "scale=2; $run / $direct" | bc)"
