#!/usr/bin/env bash
# Sets up, builds and launches Tolvane SSH. Run it as your own user in your desktop session: the vault
# then lives in your data folder and the window opens on your display. Only installing missing packages
# uses sudo (scripts/setup.sh). The application is built alone in build-app/ (the preset "app": no test
# automation, tests or benchmarks), apart from the test command's build/.
set -euo pipefail
cd "$(dirname "$0")/.."
step_prefix=run
. scripts/steps.sh
scripts/setup.sh
scripts/build.sh --preset app
app=build-app/apps/client/shell/tolvane-ssh
if [ ! -x "$app" ]; then
  echo "run: the build did not produce $app" >&2
  exit 1
fi
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run: no display; start it from your desktop session (or under xvfb-run for a test)" >&2
  exit 1
fi
if [ "$(id -u)" -eq 0 ]; then
  echo "run: running as root: the vault will be kept in root's data folder, not yours" >&2
fi
exec "$app" "$@"
