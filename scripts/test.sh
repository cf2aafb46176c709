#!/usr/bin/env bash
# Sets up, builds, starts the test fixtures, runs every test suite and stops the fixtures again.
# Exits non-zero when anything fails. Each step prints its minutes as it ends; everything the steps and the
# suites print goes to build-logs/test.log, and the terminal shows only the lines of failures.
set -uo pipefail
cd "$(dirname "$0")/.."
step_prefix=test
. scripts/steps.sh

# Run through sudo by the clone's owner, the run gives back to them what it wrote in the clone (root's
# files, and those of the fixtures' accounts), whenever it ends: their next build, as themselves, must be
# able to replace all of it.
owner=""
if [ "$(id -u)" = 0 ] && [ -n "${SUDO_UID:-}" ] && [ "$(stat -c %u .)" = "$SUDO_UID" ]; then
  owner=$SUDO_UID:${SUDO_GID:-$SUDO_UID}
fi
give_back() {
  [ -n "$owner" ] || return 0
  find . ! -uid "${owner%:*}" -exec chown -h "$owner" {} + 2>>"$TOLVANE_LOG" ||
    echo "test: could not give every file of the clone back to its owner; see $TOLVANE_LOG" >&2
}
fixtures=()
stop_fixtures() {
  for stop in "${fixtures[@]}"; do "$stop" >>"$TOLVANE_LOG" 2>&1 || true; done
  fixtures=()
}
trap 'stop_fixtures; give_back' EXIT
# Interrupted, the run still stops its fixtures (and so removes what they added to the system).
trap 'exit 130' INT
trap 'exit 143' TERM HUP

status=0
# The lines of a suite's output that the terminal shows: its failures, and our own lines.
failure_lines='(^|[^[:alnum:]_])(FAIL|FAILED)([^[:alnum:]_]|$)|\*\*\*(Failed|Exception|Timeout)|Not Run|tests failed out of|^[[:space:]]*[0-9]+ - .*\([A-Za-z_ ]+\)$|^(setup|build|test): '
# suite NAME COMMAND...: runs COMMAND with its output in the log and its failures' lines on the terminal;
# when it fails, says so and the run goes on (it fails at its end).
suite() {
  local name=$1 rc
  shift
  printf '\n== test: %s (%s)\n' "$name" "$(date '+%F %T')" >>"$TOLVANE_LOG"
  "$@" 2>&1 | tee -a "$TOLVANE_LOG" | grep --line-buffered -E "$failure_lines"
  rc=${PIPESTATUS[0]}
  if [ "$rc" -ne 0 ]; then
    echo "test: $name failed; the full output is in $TOLVANE_LOG" >&2
    status=1
  fi
  return "$rc"
}

step_started=$SECONDS
step_done() {
  local seconds=$((SECONDS - step_started))
  printf 'test: %s: %d.%d min\n' "$1" $((seconds / 60)) $((seconds % 60 / 6))
  step_started=$SECONDS
}

step "the set-up" "" scripts/setup.sh --test || exit 1
step_done "set-up"

# Debian 12's own Node.js, which the set-up installs on a bare Debian 12: the interface is built and its unit
# tests and the MCP client run with it, so that a newer Node.js on this machine cannot hide what it lacks.
node_bin=""
if [ "${TOLVANE_SKIP_DEBIAN_NODE:-0}" != 1 ]; then
  case "$(node --version)" in
    v18.*) node_bin=$(dirname "$(command -v node)") ;; # the machine's is Debian 12's kind already
    *)
      node_bin=$(tests/harness/debian-node/unpack.sh build/debian-node 2>>"$TOLVANE_LOG") || {
        echo "test: could not unpack Debian 12's Node.js; see $TOLVANE_LOG" >&2
        exit 1
      }
      ;;
  esac
  export TOLVANE_DEBIAN_NODE=$node_bin/node
  # Every package the lock files pin declares that it runs on this Node.js and on the oldest the set-up takes.
  node_minimum=$(sed -n 's/^node_minimum=//p' scripts/setup.sh)
  for version in "$("$TOLVANE_DEBIAN_NODE" --version)" "$node_minimum"; do
    step "the lock files' Node.js engines" "" "$TOLVANE_DEBIAN_NODE" tests/harness/debian-node/engines.mjs \
      --node "$version" apps/client/ui/package-lock.json tests/mcp/package-lock.json || exit 1
  done
fi

# An npm script of the interface with the Node.js above: npm itself may need a newer one, so the script's
# text runs as npm would run it, with the packages' programs on the PATH.
interface_script() {
  local script
  script=$(cd apps/client/ui && node -p "require('./package.json').scripts['$1']") || return 1
  (cd apps/client/ui && PATH="$PWD/node_modules/.bin:${node_bin:+$node_bin:}$PATH" sh -c "$script")
}
# The builds make the interface with that Node.js as well (cmake/interface.cmake).
node_option=()
[ -z "$node_bin" ] || node_option=(-DTOLVANE_NODE="$node_bin/node")

# Each test runs once: the unit tests in the sanitizer build below, everything that needs the fixtures or
# the real application in this one. Without the sanitizer pass this build runs the unit tests too. No test
# runs the benchmarks, so they are not built here.
unit_tests=OFF
[ "${TOLVANE_SKIP_SANITIZE:-0}" = 1 ] && unit_tests=ON
step "configuring build" "" cmake --preset default -DTOLVANE_TEST_AUTOMATION=ON -DTOLVANE_UNIT_TESTS=$unit_tests \
  -DTOLVANE_BUILD_BENCH=OFF "${node_option[@]}" || exit 1
step "building build" "" cmake --build build || exit 1
step_done "build"

# Fixtures write their settings into build/fixtures/<name>.env, where tests read them; what the sshd
# fixture's test users must reach lives in a folder of the run's own (tests/harness/sshd/start.sh).
mkdir -p build/fixtures
for start in tests/harness/*/start.sh; do
  [ -x "$start" ] || continue
  if "$start" build/fixtures >>"$TOLVANE_LOG" 2>&1; then
    fixtures+=("${start%start.sh}stop.sh")
  else
    echo "test: fixture $start failed to start; see $TOLVANE_LOG" >&2
    status=1
  fi
done
export TOLVANE_FIXTURES="$PWD/build/fixtures"

jobs=$(nproc)
suite "the tests of build/" ctest --test-dir build --output-on-failure -j "$jobs" --timeout 600

if [ -f apps/client/ui/package.json ]; then
  # The unit tests with Debian 12's Node.js (above), the screens with the browser driver this machine's runs.
  suite "the interface's unit tests" interface_script test:unit
  suite "the interface's screen tests" \
    bash -c 'cd apps/client/ui && npm run --silent test:screens && npm run --silent test:editor-screens'
fi
step_done "tests"

# The sanitizer build (clang, AddressSanitizer and UndefinedBehaviorSanitizer): the unit tests, and the
# libFuzzer targets, which share its one compile of the libraries. It is built without the optimiser, in
# two thirds of the time; the unit tests take no longer so, and the fuzz targets get a few more seconds
# each for the inputs per second they lose.
if [ "${TOLVANE_SKIP_SANITIZE:-0}" != 1 ]; then
  if suite "the sanitizer build" bash -c 'cmake --preset sanitize -DTOLVANE_INTEGRATION_TESTS=OFF "$@" &&
      cmake --build build-sanitize' sh "${node_option[@]}"; then
    step_done "sanitizer build"
    suite "the tests of build-sanitize/" \
      ctest --test-dir build-sanitize --output-on-failure -j "$jobs" --timeout 900 -LE integration
    step_done "sanitizer tests"
    # Brief fuzzing of every reader of outside input (libFuzzer, seconds per target, two at a time).
    if [ "${TOLVANE_SKIP_FUZZ:-0}" != 1 ]; then
      suite "fuzzing" tests/fuzz/run.sh "${TOLVANE_FUZZ_SECONDS:-12}" "$PWD/build-sanitize"
      step_done "fuzzing"
    fi
  fi
fi

# Every suite is done: the fixtures are stopped now, and what they added to the system (the sshd fixture's
# test users, their sudo rules, its state in /var/lib) must have gone with the last of them.
stop_fixtures
if [ "$(id -u)" = 0 ]; then
  suite "the system's state after the fixtures" tests/harness/sshd/system_state.sh check
fi

exit $status
