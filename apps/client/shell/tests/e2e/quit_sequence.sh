#!/usr/bin/env bash
# The quit sequence end to end: a termination signal is held back and the page asked ("app-close-requested");
# the page approves with app_exit and the process ends with status 0. A signal that comes before the page
# listens cannot be asked about and ends the application at once, and so does one sent to the whole process
# group, which ends the page with it.
# Usage: quit_sequence.sh TOLVANE_SSH_BINARY (inside an X server)
set -uo pipefail
app=$1
homes=$(mktemp -d)
trap 'rm -rf "$homes"' EXIT
# Each launch gets a home of its own, and every home stays until the end. Without a session bus the engine
# starts an accessibility bus in the application's folders and writes its address on the root window,
# where it stays after that launch has ended; a later launch follows it, and the engine ends that launch
# when the folder has gone and cannot be bound into the page's sandbox.
fresh_start() {
  home=$(mktemp -d -p "$homes")
}
# launch [COMMAND...]: starts the application in the home, through COMMAND when one is given, as $pid.
launch() {
  XDG_DATA_HOME="$home" XDG_CACHE_HOME="$home/cache" XDG_CONFIG_HOME="$home/config" "$@" "$app" 2>"$home/err" &
  pid=$!
}
# ends_within TENTHS: whether $pid ends within that many tenths of a second.
ends_within() {
  for _ in $(seq 1 "$1"); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  ! kill -0 "$pid" 2>/dev/null
}
fresh_start

# Early signals, at delays from launch until about when the page starts listening: every launch ends.
for delay in 0.05 0.2 0.4 0.6 0.8 1.0 1.3 1.6 2.0 2.5; do
  fresh_start
  launch
  sleep "$delay"
  kill -TERM "$pid"
  if ! ends_within 100; then
    echo "FAIL: a SIGTERM $delay s after launch was not answered within 10 s"
    kill -KILL "$pid"
    exit 1
  fi
  wait "$pid"
  rc=$?
  # 143: the signal came before the process installed its handlers, which also ends it.
  if [ "$rc" != 0 ] && [ "$rc" != 143 ]; then
    echo "FAIL: a SIGTERM $delay s after launch ended with status $rc; stderr: $(cat "$home/err")"
    exit 1
  fi
done
echo "ok   early quit requests end the application"
fresh_start

launch
# Signals only once the web process runs: the handlers are installed by then (a signal before them ends
# the process with 143). A held request asks the page again each time.
for _ in $(seq 1 300); do
  pgrep -P "$pid" >/dev/null 2>&1 && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
for _ in $(seq 1 60); do
  sleep 1
  kill -0 "$pid" 2>/dev/null || break
  kill -TERM "$pid" 2>/dev/null
done
if ! ends_within 100; then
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
echo "ok   termination signals end the application with status 0 (through the page once it listens)"
fresh_start

# A SIGTERM to the whole process group, as timeout, a session's logout and systemd's stop of a scope send it,
# ends the web process too: the page asked about the exit cannot answer, so the request is decided again
# without it and the application ends within seconds (with no draft held in memory, at once).
launch setsid
for _ in $(seq 1 300); do
  pgrep -s "$pid" WebKitWebProces >/dev/null 2>&1 && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
# Time for the page to come up and listen, as the signals above found it listening.
sleep 5
kill -TERM -- "-$pid"
if ! ends_within 50; then
  echo "FAIL: a SIGTERM to the process group left the application running for 5 s"
  kill -KILL -- "-$pid"
  exit 1
fi
wait "$pid"
rc=$?
if [ "$rc" != 0 ]; then
  echo "FAIL: after a SIGTERM to the process group: exit status $rc; stderr: $(cat "$home/err")"
  exit 1
fi
echo "ok   a termination signal to the whole process group ends the application with status 0"
