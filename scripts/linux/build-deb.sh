#!/usr/bin/env bash
# Builds the agent's Debian package from a built tavrix executable.
#
#   scripts/linux/build-deb.sh <tavrix> <version> <out dir>
#
# Prints the package's path. The package holds /var/lib/tavrix/tavrix (the agent keeps its
# files beside its executable: tavrix.yaml, secrets.bin, data/, logs/), /usr/bin/tavrix
# linking to it, and the systemd unit pellar-rk7-tavrix.service (packaging/linux), with the
# maintainer scripts of packaging/linux/debian. Its dependencies are the shared libraries
# the executable links, as dpkg-shlibdeps finds them.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
[ $# -eq 3 ] || {
  echo "usage: $0 <tavrix> <version> <out dir>" >&2
  exit 2
}
exe=$(realpath "$1") version=$2 out=$(realpath "$3")
arch=$(dpkg --print-architecture)
stage=$(mktemp -d "${TMPDIR:-/tmp}/tavrix-deb.XXXXXX")
trap 'rm -rf "$stage"' EXIT
root=$stage/root

install -d -m 0755 "$root/usr/bin" "$root/lib/systemd/system" "$root/DEBIAN"
install -d -m 0750 "$root/var/lib/tavrix"
install -m 0755 "$exe" "$root/var/lib/tavrix/tavrix"
strip --strip-unneeded "$root/var/lib/tavrix/tavrix" 2>/dev/null || true
ln -s /var/lib/tavrix/tavrix "$root/usr/bin/tavrix"
install -m 0644 "$repo/packaging/linux/pellar-rk7-tavrix.service" "$root/lib/systemd/system/"
install -m 0755 "$repo/packaging/linux/debian/postinst" "$repo/packaging/linux/debian/prerm" \
  "$repo/packaging/linux/debian/postrm" "$root/DEBIAN/"

# dpkg-shlibdeps works in a source tree: a debian/control naming the package is enough.
mkdir -p "$stage/src/debian"
printf 'Source: tavrix\n\nPackage: tavrix\nArchitecture: any\n' >"$stage/src/debian/control"
depends=$(cd "$stage/src" && dpkg-shlibdeps -O "$root/var/lib/tavrix/tavrix" 2>/dev/null |
  sed -n 's/^shlibs:Depends=//p')
size=$(du -sk "$root" | cut -f1)
cat >"$root/DEBIAN/control" <<CONTROL
Package: tavrix
Version: $version
Architecture: $arch
Maintainer: Pellar <support@pellar.example>
Installed-Size: $size
Depends: $depends
Section: net
Priority: optional
Description: Pellar r_keeper 7 Tavrix agent
 Connects the local r_keeper 7 cash server to the Pellar backend (outbound HTTPS only).
 Enroll with 'tavrix enroll', then 'tavrix install && tavrix start'.
CONTROL

mkdir -p "$out"
deb=$out/tavrix_${version}_$arch.deb
dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null
echo "$deb"
