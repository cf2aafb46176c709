#!/usr/bin/env bash
# Sets up, builds and launches Tolvane SSH.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
app=build/apps/client/shell/tolvane-ssh
if [ -x "$app" ]; then
  exec "$app" "$@"
fi
echo "Built the libraries and tools in build/; the desktop application is not part of this build yet."
