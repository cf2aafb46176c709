#!/usr/bin/env bash
# Sets up, builds, starts the test fixtures, runs every test suite and stops the fixtures again.
# Exits non-zero when anything fails. Each step prints its minutes as it ends.
set -uo pipefail
cd "$(dirname "$0")/.."
step_prefix=test
. scripts/steps.sh

step_started=$SECONDS
step_done() {
  local seconds=$((SECONDS - step_started))
  printf 'test: %s: %d.%d min\n' "$1" $((seconds / 60)) $((seconds % 60 / 6))
  step_started=$SECONDS
}

scripts/setup.sh --test || exit 1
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

if [ -f apps/client/ui/package.json ]; then
  step "the interface" "" interface_script build || exit 1
fi
step_done "interface"

# Each test runs once: the unit tests in the sanitizer build below, everything that needs the fixtures or
# the real application in this one. Without the sanitizer pass this build runs the unit tests too. No test
# runs the benchmarks, so they are not built here.
unit_tests=OFF
[ "${TOLVANE_SKIP_SANITIZE:-0}" = 1 ] && unit_tests=ON
step "configuring build" "" cmake --preset default -DTOLVANE_TEST_AUTOMATION=ON -DTOLVANE_UNIT_TESTS=$unit_tests \
  -DTOLVANE_BUILD_BENCH=OFF || exit 1
step "building build" "" cmake --build build || exit 1
step_done "native build"

status=0
fixtures=()
cleanup() {
  for stop in "${fixtures[@]}"; do "$stop" || true; done
}
trap cleanup EXIT
# Interrupted, the run still stops its fixtures (and so removes what they added to the system).
trap 'exit 130' INT
trap 'exit 143' TERM HUP

# Fixtures write their settings into build/fixtures/<name>.env, where tests read them; what the sshd
# fixture's test users must reach lives in a folder of the run's own (tests/harness/sshd/start.sh).
mkdir -p build/fixtures
for start in tests/harness/*/start.sh; do
  [ -x "$start" ] || continue
  if "$start" build/fixtures; then
    fixtures+=("${start%start.sh}stop.sh")
  else
    echo "test: fixture $start failed to start" >&2
    status=1
  fi
done
export TOLVANE_FIXTURES="$PWD/build/fixtures"

jobs=$(nproc)
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 600 || status=1

if [ -f apps/client/ui/package.json ]; then
  # The unit tests with Debian 12's Node.js (above), the screens with the browser driver this machine's runs.
  interface_script test:unit || status=1
  (cd apps/client/ui && npm run --silent test:screens && npm run --silent test:editor-screens) || status=1
fi
step_done "tests"

# The sanitizer build (clang, AddressSanitizer and UndefinedBehaviorSanitizer): the unit tests, and the
# libFuzzer targets, which share its one compile of the libraries. It is built without the optimiser, in
# two thirds of the time; the unit tests take no longer so, and the fuzz targets get a few more seconds
# each for the inputs per second they lose.
if [ "${TOLVANE_SKIP_SANITIZE:-0}" != 1 ]; then
  mkdir -p build-sanitize
  if (cmake --preset sanitize -DTOLVANE_INTEGRATION_TESTS=OFF && cmake --build build-sanitize) \
    >build-sanitize/build.log 2>&1; then
    step_done "sanitizer build"
    ctest --test-dir build-sanitize --output-on-failure -j "$jobs" --timeout 900 -LE integration || status=1
    step_done "sanitizer tests"
    # Brief fuzzing of every reader of outside input (libFuzzer, seconds per target, two at a time).
    if [ "${TOLVANE_SKIP_FUZZ:-0}" != 1 ]; then
      tests/fuzz/run.sh "${TOLVANE_FUZZ_SECONDS:-12}" "$PWD/build-sanitize" || status=1
      step_done "fuzzing"
    fi
  else
    echo "test: sanitizer build FAILED, see build-sanitize/build.log" >&2
    grep -m 20 -E 'error|undefined reference' build-sanitize/build.log >&2
    status=1
  fi
fi

# Every suite is done: the fixtures are stopped now, and what they added to the system (the sshd fixture's
# test users, their sudo rules, its state in /var/lib) must have gone with the last of them.
cleanup
fixtures=()
if [ "$(id -u)" = 0 ]; then
  tests/harness/sshd/system_state.sh check || status=1
fi

exit $status
