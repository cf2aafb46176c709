#!/usr/bin/env bash
# Builds the sync record reader fuzzers with clang and runs each for a few seconds (default 20).
# Usage: run.sh [seconds] [build dir]. Exits 0 without fuzzing when clang or libFuzzer is missing.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
seconds="${1:-20}"
build="${2:-$here/../../../build-fuzz}"

cxx="$(command -v clang++ || command -v clang++-14 || true)"
if [ -z "$cxx" ]; then
  echo "fuzz: clang++ not found, skipped"
  exit 0
fi
probe="$(mktemp -d)"
trap 'rm -rf "$probe"' EXIT
echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' >"$probe/p.cpp"
if ! "$cxx" -fsanitize=fuzzer "$probe/p.cpp" -o "$probe/p" 2>/dev/null; then
  echo "fuzz: libFuzzer runtime missing, skipped"
  exit 0
fi

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null || exit 1
cmake --build "$build" -j "${FUZZ_JOBS:-2}" >/dev/null || exit 1

status=0
mkdir -p "$build/artifacts"
for seeds in "$here"/corpus/*/; do
  name="$(basename "$seeds")"
  corpus="$build/corpus/$name"
  mkdir -p "$corpus"
  if "$build/fuzz_$name" -max_total_time="$seconds" -max_len=8192 -rss_limit_mb=2048 -print_final_stats=0 \
      -artifact_prefix="$build/artifacts/$name-" "$corpus" "$seeds" >"$build/$name.log" 2>&1; then
    echo "fuzz: $name ok ($(ls "$corpus" | wc -l) inputs)"
  else
    echo "fuzz: $name FAILED, see $build/$name.log" >&2
    tail -n 30 "$build/$name.log" >&2
    status=1
  fi
done
exit $status
