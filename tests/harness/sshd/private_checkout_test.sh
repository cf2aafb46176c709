#!/usr/bin/env bash
# The sshd fixture of a checkout below a folder the test users cannot enter (a home is 0700 on Debian):
# the integration tests that log in with keys, list the fixture's files and work in scratch folders of
# its own pass; no one but the test users and root may enter the run's folder; a second fixture beside
# it keeps a folder of its own; each folder goes with its fixture's stop, and with a start that fails. A
# port another process takes before the server binds it is passed over for another.
# Needs root (skips otherwise).
# Usage: private_checkout_test.sh <connection_core_integration_tests program>
set -uo pipefail
here=$(dirname "$(realpath "$0")")
program=${1:?usage: private_checkout_test.sh <connection_core_integration_tests program>}
[ "$(id -u)" = 0 ] || { echo "skip: not root"; exit 77; }

home=$(mktemp -d) # 0700, as a home
a="$home/a/build/fixtures"
b="$home/b/build/fixtures"
# The runs' folders go here, so that the test sees all they leave behind.
runs=$(mktemp -d)
chmod 755 "$runs"
export TOLVANE_FIXTURE_RUNS=$runs
holder=
cleanup() {
  [ -z "$holder" ] || kill "$holder"
  "$here/stop.sh" "$a" >/dev/null
  "$here/stop.sh" "$b" >/dev/null
  rm -rf "$home" "$runs"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP
failed=0
check() { if eval "$2"; then echo "ok   $1"; else echo "FAIL $1"; failed=1; fi; }
setting() { sed -n "s/^$2=//p" "$1/sshd.env"; }

# A port held by another process, which b's main server tries first (as though it were taken after it was
# chosen).
python3 -c 'import socket, sys, time
s = socket.create_server(("127.0.0.1", 0))
print(s.getsockname()[1], flush=True)
time.sleep(600)' >"$home/held.port" &
holder=$!
for _ in $(seq 100); do [ -s "$home/held.port" ] && break; sleep 0.05; done
held=$(cat "$home/held.port")

# Two checkouts' fixtures, started at the same moment.
"$here/start.sh" "$a" >/dev/null &
started_a=$!
if ! TOLVANE_SSHD_TRY_FIRST=$held "$here/start.sh" "$b" >/dev/null 2>"$home/start-b.log"; then
  cat "$home/start-b.log" >&2
  exit 1
fi
wait "$started_a" || exit 1
dir_a=$(setting "$a" SSHD_DIR)
dir_b=$(setting "$b" SSHD_DIR)

# What the test users reach: the authorized keys (sshd reads them as the user), the listing folders,
# a scratch folder of the user's in the fixture's folder, and one that sudo writes in.
filter='IntegrationSession.KeyLogins:IntegrationFiles.MixedDirectory*:IntegrationFiles.Realpath*'
filter+=':IntegrationEditing.CreateMkdirRenameRemoveAndTheServersRefusals'
filter+=':IntegrationAdminSave.SudoPasswordSavesARootFileAndKeepsItsMetadata'
check "the integration tests reach what the fixture keeps for the test users" \
  'TOLVANE_FIXTURES=$a "$program" --gtest_filter="$filter" >"$home/tests.log" 2>&1 || ! cat "$home/tests.log"'
check "no one but the test users and root may enter the run's folder" \
  'runuser -u tolvane-test -- test -x "$dir_a" && ! runuser -u nobody -- test -x "$dir_a"'
check "each fixture has a folder of its own" '[ -n "$dir_a" ] && [ -n "$dir_b" ] && [ "$dir_a" != "$dir_b" ]'
check "a port taken before the server bound it is passed over for another" \
  'grep -q "port $held was taken" "$home/start-b.log" && [ "$(setting "$b" SSHD_PORT)" != "$held" ]'

"$here/stop.sh" "$a" >/dev/null
check "a stop removes its run's folder" '[ ! -e "$dir_a" ] && [ ! -L "$a/sshd" ]'
check "the other fixture keeps its own" \
  '[ -d "$dir_b" ] && TOLVANE_FIXTURES=$b "$program" --gtest_filter=IntegrationSession.KeyLogins >/dev/null 2>&1'
"$here/stop.sh" "$b" >/dev/null

# A start that fails at its last step, when everything runs (here its settings file cannot be written).
mkdir -p "$a/sshd.env.tmp"
check "a start that fails fails" '! "$here/start.sh" "$a" >/dev/null 2>&1'
check "and stops and removes all it made, as a stop does" \
  '[ -z "$(ls -A "$runs")" ] && [ ! -L "$a/sshd" ] && ! pgrep -f "sshd -f $runs/" >/dev/null'
exit $failed
