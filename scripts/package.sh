#!/usr/bin/env bash
# Makes the update package of a build: lays out Quorvane.app with the core and its geo data in
# Contents/Resources/bin, packs it as Quorvane-<version>.app.tar.gz, signs that with minisign and
# writes the update manifest (the form the README's publishing section documents).
#
#   scripts/package.sh --core PATH --geo-dir DIR --key SECRET_KEY --url-base HTTPS_URL
#                      [--build DIR] [--out DIR] [--version VERSION] [--notes TEXT]
#
# --build    the configured host build (default build/host). On macOS it holds Quorvane.app as
#            the build made it; elsewhere the script lays out the same folders around the
#            executable, with the build's Info.plist and icon.
# --core     the Xray core executable, staged as Contents/Resources/bin/xray
# --geo-dir  the folder holding geoip.dat and geosite.dat for the core
# --key      the minisign secret key whose public half the build compiled in
# --url-base where the package will be published; the manifest's url is <url-base>/<package>
# --out      where the package, its .minisig and the manifest go (default <build>/package)
# --version  the version the package and its manifest announce (default: the build's own; tests
#            set another to tell the installed bundle from its update)
# --notes    the manifest's notes
#
# Prints the paths of the package, the signature and the manifest. Needs bash, tar, gzip,
# openssl and minisign (macOS and Linux alike; no GNU-only options).
set -euo pipefail

fail() {
  echo "package: $*" >&2
  exit 1
}

build=$(dirname "$0")/../build/host
out=
core=
geo_dir=
key=
url_base=
version=
notes=
while (($#)); do
  [[ $# -ge 2 ]] || fail "$1 needs a value"
  case "$1" in
    --build) build=$2 ;;
    --out) out=$2 ;;
    --core) core=$2 ;;
    --geo-dir) geo_dir=$2 ;;
    --key) key=$2 ;;
    --url-base) url_base=$2 ;;
    --version) version=$2 ;;
    --notes) notes=$2 ;;
    *) fail "unknown option $1" ;;
  esac
  shift 2
done
[[ -n $core && -n $geo_dir && -n $key && -n $url_base ]] ||
  fail "--core, --geo-dir, --key and --url-base are required (see the top of $0)"
[[ -x $core ]] || fail "the core is not an executable file: $core"
for data in geoip.dat geosite.dat; do
  [[ -f $geo_dir/$data ]] || fail "$geo_dir has no $data"
done
[[ -f $key ]] || fail "no secret key at $key"
[[ $url_base == https://* ]] || fail "--url-base must be https: $url_base"
command -v minisign >/dev/null || fail "minisign is not installed"
out=${out:-$build/package}

# The value of a string key of the build's Info.plist.
plist=$build/bundle/Info.plist
[[ -f $plist ]] || fail "no $plist: configure the host build first"
plist_string() {
  awk -v key="<key>$1</key>" '
    found { sub(/^[^>]*<string>/, ""); sub(/<\/string>.*$/, ""); print; exit }
    index($0, key) { found = 1 }' "$plist"
}
name=$(plist_string CFBundleName)
executable=$(plist_string CFBundleExecutable)
build_version=$(plist_string CFBundleShortVersionString)
[[ -n $name && -n $executable && -n $build_version ]] || fail "$plist lacks the bundle's name, executable or version"
version=${version:-$build_version}
[[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+(-[0-9A-Za-z.]+)?$ ]] || fail "not a version: $version"
case "$notes" in *[[:cntrl:]]*) fail "--notes must be one line" ;; esac

mkdir -p "$out"
stage=$(mktemp -d "$out/.stage.XXXXXX")
trap 'rm -rf "$stage"' EXIT
app=$stage/$name.app
contents=$app/Contents

if [[ -d $build/$name.app ]]; then
  # macOS: the bundle the build made (executable, Info.plist, icon).
  cp -R "$build/$name.app" "$app"
else
  # Elsewhere: the same folders around the executable. It looks for its resources in a folder
  # beside itself (QUORVANE_RESOURCE_DIR), which here leads to Contents/Resources.
  [[ -x $build/$executable ]] || fail "no executable $build/$executable: build the host first"
  resource_dir=$(sed -n 's/^QUORVANE_RESOURCE_DIR:[A-Z]*=//p' "$build/CMakeCache.txt")
  [[ -n $resource_dir && $resource_dir != */* ]] ||
    fail "the build's QUORVANE_RESOURCE_DIR must be one folder name beside the executable, not '$resource_dir'"
  mkdir -p "$contents/MacOS" "$contents/Resources"
  cp "$plist" "$contents/Info.plist"
  cp "$build/$executable" "$contents/MacOS/$executable"
  cp "$build/bundle/$(plist_string CFBundleIconFile)" "$contents/Resources/"
  ln -s ../Resources "$contents/MacOS/$resource_dir"
fi

if [[ $version != "$build_version" ]]; then
  sed "s|<string>$build_version</string>|<string>$version</string>|" "$contents/Info.plist" >"$stage/Info.plist"
  mv "$stage/Info.plist" "$contents/Info.plist"
fi

bin=$contents/Resources/bin
mkdir -p "$bin"
cp "$core" "$bin/xray"
chmod 755 "$bin/xray"
cp "$geo_dir/geoip.dat" "$geo_dir/geosite.dat" "$bin/"

package=$name-$version.app.tar.gz
archive=$out/$package
rm -f "$archive" "$archive.minisig"
# COPYFILE_DISABLE keeps macOS tar from adding ._ metadata files.
(cd "$stage" && COPYFILE_DISABLE=1 tar -czf "$stage/$package" "$name.app")
mv "$stage/$package" "$archive"
minisign -S -s "$key" -m "$archive" -x "$archive.minisig" -t "file:$package" >/dev/null
signature=$(openssl base64 -A <"$archive.minisig")

json_text() {
  local text=${1//\\/\\\\}
  printf '"%s"' "${text//\"/\\\"}"
}
manifest=$out/$name-$version.json
{
  printf '{\n'
  printf '  "version": %s,\n' "$(json_text "$version")"
  [[ -z $notes ]] || printf '  "notes": %s,\n' "$(json_text "$notes")"
  printf '  "pub_date": "%s",\n' "$(date -u +%Y-%m-%dT%H:%M:%SZ)"
  printf '  "platforms": {\n    "darwin-aarch64": {\n'
  printf '      "url": %s,\n' "$(json_text "${url_base%/}/$package")"
  printf '      "signature": "%s"\n' "$signature"
  printf '    }\n  }\n}\n'
} >"$manifest"

echo "package: $archive"
echo "signature: $archive.minisig"
echo "manifest: $manifest"
