#!/usr/bin/env bash
# Builds the web interface (when present) and then the native code into build/.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -f apps/client/ui/package.json ]; then
  (cd apps/client/ui && npm run --silent build)
fi
cmake --preset default "$@" >/dev/null
cmake --build build
