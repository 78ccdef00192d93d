#!/usr/bin/env bash
# Configures and compiles the release configuration (-DQUORVANE_RELEASE=ON) with clang and
# warnings as errors, given throw-away keys of the right form, into build/release, and checks that
# the application it makes carries nothing of the tests: no test hook, test CA or stand-in.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/release
keys=$build/throwaway-keys

fail() {
  echo "release-check: $*" >&2
  exit 1
}

if [[ ! -f $build/CMakeCache.txt ]]; then
  mkdir -p "$keys"
  minisign -G -W -p "$keys/updater.pub" -s "$keys/updater.sec" >/dev/null
  hex=$(openssl rand -hex 32)
  words="${hex:0:16};${hex:16:16};${hex:32:16};${hex:48:16}"
  CC=clang CXX=clang++ cmake -S host -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DQUORVANE_RELEASE=ON -DQUORVANE_WERROR=ON \
    -DQUORVANE_LIST_KEY_WORDS="$words" \
    -DQUORVANE_UPDATER_PUBKEY="$(openssl base64 -A <"$keys/updater.pub")" >/dev/null
fi
cmake --build "$build" --target quorvane --parallel "$(getconf _NPROCESSORS_ONLN)" >/dev/null 2>"$build/build.err" ||
  { cat "$build/build.err" >&2; fail "the release configuration does not build"; }

# What a test or demo build compiles in and a release must not: the hook's variable, the test CA
# (its subject and the folder it is made in), and the stand-ins' names.
test_strings=(QUORVANE_PF_ANCHOR_DIR "Quorvane Test CA" service-ca standin stand-in)
found_in() {
  local binary=$1 text
  for text in "${test_strings[@]}"; do
    if LC_ALL=C grep -a -F -i -q -e "$text" "$binary"; then echo "$text"; fi
  done
}

app=$build/quorvane
[[ ! -d $build/Quorvane.app ]] || app=$build/Quorvane.app/Contents/MacOS/Quorvane
found=$(found_in "$app")
[[ -z $found ]] || fail "the release application contains test strings:"$'\n'"$found"
# The check itself must be able to fail: a test build's application has the hook.
if [[ -x build/host/quorvane ]]; then
  case $'\n'"$(found_in build/host/quorvane)"$'\n' in
    *$'\n'QUORVANE_PF_ANCHOR_DIR$'\n'*) ;;
    *) fail "the strings check found no test hook in the test build's application" ;;
  esac
fi
for part in resources tests bench; do
  [[ ! -e $build/$part ]] || fail "the release build made $build/$part"
done
echo "release-check: the release application ($app) carries none of: ${test_strings[*]}"
