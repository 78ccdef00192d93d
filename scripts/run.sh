#!/usr/bin/env bash
# Installs what is missing, builds, and runs Quorvane against the local stand-ins.
# Without a display the window opens in a virtual X server.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
export PATH="$PWD/build/host/tests/standins:$PATH"
# The stand-in networksetup/route/pfctl keep their state, and the kill switch its pf anchor file,
# inside the build folder.
export QUORVANE_STANDIN_STATE=${QUORVANE_STANDIN_STATE:-$PWD/build/host/demo/standin-state}
export QUORVANE_PF_ANCHOR_DIR=${QUORVANE_PF_ANCHOR_DIR:-$PWD/build/host/demo/pf.anchors}
mkdir -p "$QUORVANE_STANDIN_STATE" "$QUORVANE_PF_ANCHOR_DIR"
export QTWEBENGINE_DISABLE_SANDBOX=${QTWEBENGINE_DISABLE_SANDBOX:-$([[ $EUID -eq 0 ]] && echo 1 || echo 0)}
# The local service stand-in (endpoint list, health, release policy, and the front end's service
# with the demo account of host/tests/fixtures/service/state.json) runs while the app runs.
service_log=build/host/service-standin.log
build/host/tests/standins/service_standin >"$service_log" 2>&1 &
service_pid=$!
trap 'kill "$service_pid" 2>/dev/null; wait "$service_pid" 2>/dev/null || true' EXIT
for _ in $(seq 50); do grep -q listening "$service_log" 2>/dev/null && break; sleep 0.1; done
grep -q listening "$service_log" || echo "run: the service stand-in did not start (see $service_log)" >&2
if [[ -z ${DISPLAY:-} ]]; then
  export QTWEBENGINE_CHROMIUM_FLAGS=${QTWEBENGINE_CHROMIUM_FLAGS:---disable-gpu}
  xvfb-run -a -s "-screen 0 1280x900x24" build/host/quorvane "$@"
else
  build/host/quorvane "$@"
fi
