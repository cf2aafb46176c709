#!/usr/bin/env bash
# Stops the servers that start.sh started for <dir> (default: build/fixtures of this checkout), and the
# connection processes they forked, and removes the run's folder (<dir>/sshd links to it). Only processes
# named by the fixture's own pid files are touched.
set -uo pipefail

here=$(dirname "$(realpath "$0")")
out=$(realpath -m "${1:-$here/../../../build/fixtures}")
dir=$(realpath -m "$out/sshd")

stop_server() { # name
  local name=$1 pid children
  [ -s "$dir/$name.pid" ] || return 0
  pid=$(cat "$dir/$name.pid")
  # The pid file may be stale: only an sshd running our own configuration is ours.
  if ! tr '\0' ' ' < "/proc/$pid/cmdline" 2>/dev/null | grep -qF -- "-f $dir/$name.conf"; then
    rm -f "$dir/$name.pid"
    return 0
  fi
  children=$(ps -o pid= --ppid "$pid" 2>/dev/null || true)
  kill "$pid" 2>/dev/null || true
  for child in $children; do
    kill -CONT "$child" 2>/dev/null || true
    kill "$child" 2>/dev/null || true
  done
  for _ in $(seq 50); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  rm -f "$dir/$name.pid"
}

stop_server main
stop_server rsa
stop_server refusing
# The last fixture to stop removes the test users, their group, their sudo rules and the fixture's state.
"$here/system_state.sh" release "$dir"
# Only a folder start.sh made (or one left in <dir> by an older start) is removed.
case "$dir" in */tolvane-sshd.* | "$out/sshd") rm -rf "$dir" ;; esac
rm -f "$out/sshd" "$out/sshd.env"
exit 0
