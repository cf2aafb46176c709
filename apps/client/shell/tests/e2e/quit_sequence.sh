#!/usr/bin/env bash
# The quit sequence end to end: a termination signal is held back and the page asked ("app-close-requested");
# the page approves with app_exit and the process ends with status 0.
# Usage: quit_sequence.sh TOLVANE_SSH_BINARY (inside an X server)
set -uo pipefail
app=$1
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
XDG_DATA_HOME="$home" XDG_CACHE_HOME="$home/cache" XDG_CONFIG_HOME="$home/config" "$app" 2>"$home/err" &
pid=$!
# The page may not listen yet when the first signal arrives; a held request asks again each time.
for _ in $(seq 1 60); do
  sleep 1
  kill -0 "$pid" 2>/dev/null || break
  kill -TERM "$pid" 2>/dev/null
done
for _ in $(seq 1 10); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 1
done
if kill -0 "$pid" 2>/dev/null; then
  echo "FAIL: still running after the quit requests"
  kill -KILL "$pid"
  exit 1
fi
wait "$pid"
rc=$?
if [ "$rc" != 0 ]; then
  echo "FAIL: exit status $rc; stderr: $(cat "$home/err")"
  exit 1
fi
echo "ok   quit through the page with status 0"
