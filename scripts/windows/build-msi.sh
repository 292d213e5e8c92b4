#!/usr/bin/env bash
# Builds the Windows installer of a cross-built tavrix.exe with wixl (msitools).
#
#   scripts/windows/build-msi.sh <tavrix.exe> <version> <out.msi>
#
# The version is the installer's ProductVersion (major.minor.patch, numbers only; a suffix
# such as "-rc1" is dropped). The product code is derived from it, so every version is its
# own product and an installer of a higher version replaces a lower one (major upgrade); the
# same version always gets the same code.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[ $# -eq 3 ] || {
  echo "usage: $0 <tavrix.exe> <version> <out.msi>" >&2
  exit 2
}
exe=$1 version=$2 out=$3
wxs=$here/../../packaging/windows/tavrix.wxs
# wixl takes the file's source relative to the folder it runs in.
case $out in /*) ;; *) out=$PWD/$out ;; esac
cd "$(dirname "$exe")"
exe=$(basename "$exe")
msi_version=$(sed -n 's/^\([0-9]\{1,3\}\.[0-9]\{1,3\}\.[0-9]\{1,5\}\).*/\1/p' <<<"$version")
[ -n "$msi_version" ] || {
  echo "build-msi: version '$version' is not major.minor.patch" >&2
  exit 2
}
h=$(printf 'tavrix-msi-product %s' "$msi_version" | sha256sum | cut -c1-32)
product=${h:0:8}-${h:8:4}-5${h:13:3}-a${h:17:3}-${h:20:12}
# wixl reports unknown attributes as GLib warnings and carries on; they would be silent
# faults in the installer, so any output at all fails the build.
log=$(wixl -a x64 -D "Version=$msi_version" -D "ProductCode=$product" -D "Exe=$exe" \
  -o "$out" "$wxs" 2>&1) || {
  echo "$log" >&2
  exit 1
}
if [ -n "$log" ]; then
  echo "$log" >&2
  rm -f "$out"
  exit 1
fi
