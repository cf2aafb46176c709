#!/usr/bin/env bash
# Builds every libFuzzer target of the project with clang and runs each for a few seconds, two at a time.
# Usage: run.sh [seconds per target (default 8)] [build dir]. Targets are found by their seed corpora,
# */fuzz/corpus/<target>/, and built as fuzz_<target>. Exits 0 without fuzzing when clang or libFuzzer is
# missing; non-zero when a target fails to build or finds a fault (its input is kept under artifacts/).
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
seconds="${1:-8}"
build="${2:-$root/build-fuzz}"
jobs="${FUZZ_JOBS:-2}"

cxx="$(command -v clang++ || command -v clang++-14 || true)"
cc="$(command -v clang || command -v clang-14 || true)"
if [ -z "$cxx" ] || [ -z "$cc" ]; then
  echo "fuzz: clang not found, skipped"
  exit 0
fi
probe="$(mktemp -d)"
trap 'rm -rf "$probe"' EXIT
echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' >"$probe/p.cpp"
if ! "$cxx" -fsanitize=fuzzer "$probe/p.cpp" -o "$probe/p" 2>/dev/null; then
  echo "fuzz: libFuzzer runtime missing, skipped"
  exit 0
fi

started=$SECONDS
mkdir -p "$build/artifacts"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$build/configure.log" 2>&1 || { cat "$build/configure.log" >&2; exit 1; }
if ! cmake --build "$build" -j "$jobs" >"$build/build.log" 2>&1; then
  echo "fuzz: build FAILED, see $build/build.log" >&2
  grep -m 20 -E 'error|undefined reference' "$build/build.log" >&2
  exit 1
fi
echo "fuzz: built in $((SECONDS - started)) s"

# One target: its new inputs go to the build tree's corpus, its seeds are read from the source tree.
run_target() {
  local seeds="$1" name
  name="$(basename "$seeds")"
  mkdir -p "$build/corpus/$name"
  if "$build/fuzz_$name" -max_total_time="$seconds" -max_len=8192 -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=0 -artifact_prefix="$build/artifacts/$name-" "$build/corpus/$name" "$seeds" \
      >"$build/$name.log" 2>&1; then
    echo "fuzz: $name ok ($(ls "$build/corpus/$name" | wc -l) inputs)"
  else
    echo "fuzz: $name FAILED, see $build/$name.log" >&2
    tail -n 30 "$build/$name.log" >&2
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
