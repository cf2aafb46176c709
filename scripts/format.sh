#!/usr/bin/env bash
# Formats the C++ sources the repository tracks with clang-format and the repository's .clang-format, and
# nothing else: clang-format takes any file it is given for C++, so Markdown, scripts or JSON handed to it
# come back mangled. With --check it changes nothing, lists the files it would change and fails if any.
# Usage: scripts/format.sh [--check]
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t sources < <(git ls-files -- '*.cpp' '*.hpp' '*.h' '*.cc' ':!:third_party/*')
[ ${#sources[@]} -gt 0 ] || exit 0
if [ "${1:-}" = --check ]; then
  unformatted=()
  for file in "${sources[@]}"; do
    clang-format --dry-run -Werror "$file" >/dev/null 2>&1 || unformatted+=("$file")
  done
  [ ${#unformatted[@]} -eq 0 ] && exit 0
  printf 'not formatted: %s\n' "${unformatted[@]}" >&2
  exit 1
fi
clang-format -i "${sources[@]}"
