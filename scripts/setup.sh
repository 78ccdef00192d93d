#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build, run and test Quorvane.
# Quick when everything is already present.
set -euo pipefail
cd "$(dirname "$0")/.."

apt_packages=(
  build-essential cmake ninja-build pkg-config git
  qt6-base-dev qt6-webengine-dev qt6-webchannel-dev libqt6webenginecore6-bin
  libqt6svg6 qt6-qpa-plugins libgl-dev
  libcurl4-openssl-dev nlohmann-json3-dev libsodium-dev libspdlog-dev libfmt-dev
  libbrotli-dev brotli gperf libarchive-dev
  python3-fonttools python3-brotli
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  xvfb xauth x11-utils openssl ca-certificates minisign chromium
  procps
  nodejs npm
  libcpp-httplib-dev libssl-dev clang libclang-rt-14-dev
  # Scripts of the interface languages that macOS has fonts for (Chinese, Japanese, Korean,
  # Thai, Devanagari, Gurmukhi), so screenshots show their texts instead of empty boxes.
  fonts-noto-cjk fonts-thai-tlwg fonts-lohit-deva fonts-lohit-guru
)

missing=()
for p in "${apt_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  # node/npm may come from elsewhere on this machine; only install them when absent
  filtered=()
  for p in "${missing[@]}"; do
    case "$p" in nodejs|npm) command -v "${p/nodejs/node}" >/dev/null || filtered+=("$p") ;;
      *) filtered+=("$p") ;;
    esac
  done
  if ((${#filtered[@]})); then
    echo "setup: installing ${filtered[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${filtered[@]}" >/dev/null
  fi
fi

# npm ci only when the lock file changed since the last install
stamp=node_modules/.setup-stamp
if [[ ! -f $stamp ]] || ! cmp -s package-lock.json "$stamp"; then
  npm ci --no-audit --no-fund --loglevel=error
  cp package-lock.json "$stamp"
fi
