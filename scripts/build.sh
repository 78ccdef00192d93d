#!/usr/bin/env bash
# Builds the front end (when stale) and the host into build/host.
set -euo pipefail
cd "$(dirname "$0")/.."
build_type=${QUORVANE_BUILD_TYPE:-RelWithDebInfo}
if [[ ! -f build/host/CMakeCache.txt ]]; then
  cmake -S host -B build/host -G Ninja -DCMAKE_BUILD_TYPE="$build_type" -DQUORVANE_WERROR=ON >/dev/null
fi
cmake --build build/host --parallel "$(getconf _NPROCESSORS_ONLN)"
