#!/usr/bin/env bash
# scripts/test.sh itself, in a copy of the repository with its set-up, CMake and ctest replaced by stubs:
# every line the suites print goes to build-logs/test.log while the terminal shows only the failures' lines
# and its own; and run through sudo (as root with SUDO_UID, in a clone of that user's), it gives every file
# the run wrote in the clone back to that user, when a suite fails and when it is interrupted.
# Usage: test_command_test.sh REPOSITORY_ROOT (the ownership only as root)
set -uo pipefail
repo=$1
. "$repo/tests/support/shell_test.sh"
held=""
trap '[ -z "$held" ] || kill -KILL -- "-$held" 2>/dev/null; rm -rf "$work"' EXIT
user=4242 # any user but root; it needs no account

clone=$work/clone
mkdir -p "$clone/scripts" "$work/bin"
cp "$repo/scripts/test.sh" "$repo/scripts/steps.sh" "$clone/scripts/"
printf '#!/bin/sh\necho "set-up line that only the log holds"\n' >"$clone/scripts/setup.sh"
mkdir -p "$clone/tests/harness/sshd"
printf '#!/bin/sh\n' >"$clone/tests/harness/sshd/system_state.sh"
# cmake: the configure and the build write into build/; ctest: its suite's lines, one test failing, and
# with $HOLD it waits (for an interrupt) after writing.
cat >"$work/bin/cmake" <<'STUB'
#!/bin/sh
mkdir -p build/sub && echo built >build/sub/output && echo "cmake line that only the log holds"
STUB
cat >"$work/bin/ctest" <<'STUB'
#!/bin/sh
mkdir -p build/Testing && echo log >build/Testing/LastTest.log
echo "1/2 Test #1: a.passes ....   Passed    0.1 sec"
echo "test output that only the log holds"
echo "2/2 Test #2: b.fails .....***Failed    0.1 sec"
echo "The following tests did not run:"
printf '\t  3 - c.skips (Skipped)\n'
echo "The following tests FAILED:"
printf '\t  2 - b.fails (Failed)\n'
[ -z "${HOLD:-}" ] || { touch "$HOLD"; exec sleep 600; }
exit 8
STUB
chmod +x "$clone/scripts/setup.sh" "$clone/tests/harness/sshd/system_state.sh" "$work/bin/"*
run_env=(-u TOLVANE_LOG PATH="$work/bin:$PATH" TOLVANE_SKIP_DEBIAN_NODE=1 TOLVANE_SKIP_SANITIZE=1)

out=$(env "${run_env[@]}" bash "$clone/scripts/test.sh" 2>&1)
rc=$?
log=$clone/build-logs/test.log
[ "$rc" = 1 ] || fail "a failing suite: status $rc"
for line in "set-up line that only the log holds" "cmake line that only the log holds" \
    "test output that only the log holds" "2/2 Test #2: b.fails .....***Failed"; do
  grep -qF "$line" "$log" || fail "the log lacks '$line': $(cat "$log")"
done
for line in "2/2 Test #2: b.fails .....***Failed" "2 - b.fails (Failed)" "test: the tests of build/ failed"; do
  [[ "$out" == *"$line"* ]] || fail "the terminal lacks '$line': $out"
done
[[ "$out" == *"only the log holds"* || "$out" == *"a.passes"* || "$out" == *"c.skips"* ]] &&
  fail "the terminal shows more than failures: $out"

if [ "$(id -u)" != 0 ]; then
  echo "skip the ownership under sudo (not root)"
else
  rm -rf "$clone/build" "$clone/build-logs"
  chown -R "$user:$user" "$clone"
  owned_by_others() { find "$clone" ! -uid "$user" -o ! -gid "$user"; }

  (cd "$clone" && SUDO_UID=$user SUDO_GID=$user env "${run_env[@]}" bash scripts/test.sh >/dev/null 2>&1)
  left=$(owned_by_others)
  [ -s "$clone/build/sub/output" ] && [ -z "$left" ] ||
    fail "after a failing run under sudo, not the user's: ${left:-(no build output)}"

  # Interrupted while a suite runs (Ctrl+C reaches the terminal's whole process group).
  rm -rf "$clone/build"
  SUDO_UID=$user SUDO_GID=$user HOLD="$work/holding" setsid env --default-signal=INT "${run_env[@]}" \
    bash "$clone/scripts/test.sh" >/dev/null 2>&1 &
  held=$!
  for _ in $(seq 600); do [ -e "$work/holding" ] && break; sleep 0.1; done
  [ -e "$work/holding" ] || fail "the held run did not reach its suite"
  kill -INT -- "-$held"
  wait "$held"
  rc=$?
  held=""
  left=$(owned_by_others)
  [ "$rc" = 130 ] && [ -s "$clone/build/Testing/LastTest.log" ] && [ -z "$left" ] ||
    fail "after an interrupted run under sudo: status $rc, not the user's: $left"

  # Run by root for root (no sudo, or a clone that is not the sudo user's), nothing changes hands.
  chown -R 0:0 "$clone"
  (cd "$clone" && SUDO_UID=$user SUDO_GID=$user env "${run_env[@]}" bash scripts/test.sh >/dev/null 2>&1)
  [ -z "$(find "$clone" -uid "$user")" ] || fail "a run in root's clone gave files to the sudo user"
fi

finish "the test command's log, and the clone stays its owner's"
