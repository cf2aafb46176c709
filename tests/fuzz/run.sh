#!/usr/bin/env bash
# Runs every libFuzzer target of the project for a few seconds, two at a time. The targets are built in the
# sanitizer build (the `sanitize` preset, clang), beside the unit tests; this builds what is missing first.
# Usage: run.sh [seconds per target (default 8)] [sanitizer build dir (default build-sanitize)]. Targets are
# found by their seed corpora, */fuzz/corpus/<target>/, and built as fuzz/fuzz_<target>. Non-zero when a
# target fails to build or finds a fault (its input is kept under fuzz/artifacts/).
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
seconds="${1:-8}"
build="${2:-$root/build-sanitize}"
jobs="${FUZZ_JOBS:-2}"
out="$build/fuzz"

started=$SECONDS
mkdir -p "$build"
if [ ! -f "$build/CMakeCache.txt" ]; then
  (cd "$root" && cmake --preset sanitize -B "$build" -DTOLVANE_INTEGRATION_TESTS=OFF) >"$build/configure.log" 2>&1 ||
    { cat "$build/configure.log" >&2; exit 1; }
fi
if ! cmake --build "$build" --target fuzzers >"$build/fuzz-build.log" 2>&1; then
  echo "fuzz: build FAILED, see $build/fuzz-build.log" >&2
  grep -m 20 -E 'error|undefined reference' "$build/fuzz-build.log" >&2
  exit 1
fi
mkdir -p "$out/artifacts"
echo "fuzz: built in $((SECONDS - started)) s"

# One target: its new inputs go to the build tree's corpus, its seeds are read from the source tree.
run_target() {
  local seeds="$1" name
  name="$(basename "$seeds")"
  mkdir -p "$out/corpus/$name"
  if "$out/fuzz_$name" -max_total_time="$seconds" -max_len=8192 -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=0 -artifact_prefix="$out/artifacts/$name-" "$out/corpus/$name" "$seeds" \
      >"$out/$name.log" 2>&1; then
    echo "fuzz: $name ok ($(ls "$out/corpus/$name" | wc -l) inputs)"
  else
    echo "fuzz: $name FAILED, see $out/$name.log" >&2
    tail -n 30 "$out/$name.log" >&2
    return 1
  fi
}

status=0
fuzzing=$SECONDS
running=0
for seeds in "$root"/libs/*/fuzz/corpus/*/ "$root"/apps/*/fuzz/corpus/*/; do
  [ -d "$seeds" ] || continue
  if [ "$running" -ge "$jobs" ]; then
    wait -n || status=1
    running=$((running - 1))
  fi
  run_target "${seeds%/}" &
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
  wait -n || status=1
  running=$((running - 1))
done
echo "fuzz: fuzzed in $((SECONDS - fuzzing)) s, $((SECONDS - started)) s in all"
exit $status
