#!/usr/bin/env bash
# Installs what is missing, builds, and runs Quorvane against the local stand-ins.
# Without a display the window opens in a virtual X server.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
export PATH="$PWD/build/host/tests/standins:$PATH"
export QTWEBENGINE_DISABLE_SANDBOX=${QTWEBENGINE_DISABLE_SANDBOX:-$([[ $EUID -eq 0 ]] && echo 1 || echo 0)}
if [[ -z ${DISPLAY:-} ]]; then
  export QTWEBENGINE_CHROMIUM_FLAGS=${QTWEBENGINE_CHROMIUM_FLAGS:---disable-gpu}
  exec xvfb-run -a -s "-screen 0 1280x900x24" build/host/quorvane "$@"
fi
exec build/host/quorvane "$@"
