#!/usr/bin/env bash
# run_command_bench.sh under a reparenting window manager (openbox): it finds each launch's window and
# finishes, and it leaves no program running, also when interrupted. It runs in a copy of the repository's
# layout whose run command and built program both start the given program (recording the process ids).
# Usage: run_command_bench_test.sh TOLVANE_SSH_BINARY (inside an X server)
set -uo pipefail
app=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
wm=""
bench=""
cleanup() {
  [ -n "$bench" ] && kill "$bench" 2>/dev/null
  for pid in $(cat "$work/pids" 2>/dev/null) $wm; do kill -KILL "$pid" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
failed=0
fail() { echo "FAIL $*"; failed=1; }
ok() { echo "ok   $*"; }
command -v openbox >/dev/null || { echo "FAIL openbox is not installed (scripts/setup.sh --test installs it)"; exit 1; }

tree=$work/tree
mkdir -p "$tree/bench/startup" "$tree/scripts" "$tree/build-app/apps/client/shell"
cp "$here/run_command_bench.sh" "$tree/bench/startup/"
for stand_in in "$tree/scripts/run.sh" "$tree/build-app/apps/client/shell/tolvane-ssh"; do
  printf '#!/bin/sh\necho $$ >>"%s"\nexec "%s" "$@"\n' "$work/pids" "$app" >"$stand_in"
  chmod +x "$stand_in"
done
running() { # the recorded programs still running
  for pid in $(cat "$work/pids" 2>/dev/null); do kill -0 "$pid" 2>/dev/null && echo "$pid"; done
}

openbox --sm-disable >"$work/openbox.log" 2>&1 &
wm=$!
managed() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; }
for _ in $(seq 100); do managed && break; sleep 0.1; done
managed || { echo "FAIL openbox did not start: $(cat "$work/openbox.log")"; exit 1; }

# A whole run: three launches (the warming one and a round), each found and ended.
timeout 300 bash "$tree/bench/startup/run_command_bench.sh" 1 >"$work/run.out" 2>&1
rc=$?
[ "$rc" = 0 ] && grep -q '^ratio run command / program: [0-9.]*$' "$work/run.out" &&
  [ "$(wc -l <"$work/pids")" = 3 ] && [ -z "$(running)" ] &&
  ok "a round under openbox: $(tail -n 1 "$work/run.out")" ||
  fail "a round under openbox: status $rc, $(wc -l <"$work/pids") launches, running: $(running), $(cat "$work/run.out")"

# Interrupted while a launch runs: that program ends too.
: >"$work/pids"
bash "$tree/bench/startup/run_command_bench.sh" 3 >"$work/interrupted.out" 2>&1 &
bench=$!
for _ in $(seq 600); do [ "$(wc -l <"$work/pids")" -ge 2 ] && break; sleep 0.1; done
sleep 1
kill -TERM "$bench"
wait "$bench"
rc=$?
bench=""
for _ in $(seq 50); do [ -z "$(running)" ] && break; sleep 0.1; done
[ "$rc" = 143 ] && [ "$(wc -l <"$work/pids")" -ge 2 ] && [ -z "$(running)" ] &&
  ok "interrupted, it ended what it had started" ||
  fail "interrupted: status $rc, $(wc -l <"$work/pids") launches, still running: $(running), $(cat "$work/interrupted.out")"
exit $failed
