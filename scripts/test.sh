#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh

status=0
run() {
  echo "==> $*"
  "$@" || status=1
}

export QTWEBENGINE_DISABLE_SANDBOX=1
run ctest --test-dir build/host --output-on-failure --parallel "$(getconf _NPROCESSORS_ONLN)" --timeout 300
# The release configuration once, with clang: it must build, and carry nothing of the tests.
run scripts/release-check.sh
# The readers of the service subsystem under libFuzzer, a few seconds each (longer by hand).
run scripts/fuzz.sh 5
run npm test --silent
run npm run --silent test:e2e
run xvfb-run -a -s "-screen 0 1280x900x24" node --test --test-concurrency=1 tests/app/
run node --test tests/xray/
run node bench/run.mjs
run node bench/idle.mjs
run node bench/xray-assembly.mjs
run node bench/tunnel.mjs
run xvfb-run -a -s "-screen 0 1280x900x24" node bench/connect.mjs
exit $status
