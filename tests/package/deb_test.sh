#!/usr/bin/env bash
# The Debian package of a built tavrix: its contents, its systemd unit as systemd-analyze
# checks it, and an install, removal and purge with dpkg in a scratch root (no real
# installation: the maintainer scripts run outside a chroot with DPKG_ROOT set, so they
# leave the machine's systemd alone).
#
#   tests/package/deb_test.sh <tavrix> <version>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exe=$1 version=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/tavrix-deb-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() {
  echo "deb_test: FAILED: $*" >&2
  exit 1
}

deb=$("$here/../../scripts/linux/build-deb.sh" "$exe" "$version" "$work/out")
[ -f "$deb" ] || fail "no package built"
[ "$(dpkg-deb -f "$deb" Package)" = tavrix ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version"

# --- contents ------------------------------------------------------------------------------
contents=$(dpkg-deb --contents "$deb")
has() { grep -qE "$1" <<<"$contents" || fail "the package has no $2: $contents"; }
has '^-rwxr-xr-x root/root .* \./var/lib/tavrix/tavrix$' "executable /var/lib/tavrix/tavrix"
has '^lrwxrwxrwx root/root .* \./usr/bin/tavrix -> /var/lib/tavrix/tavrix$' "/usr/bin/tavrix link"
has '^-rw-r--r-- root/root .* \./lib/systemd/system/pellar-rk7-tavrix\.service$' "systemd unit"
has '^drwxr-x--- root/root .* \./var/lib/tavrix/$' "/var/lib/tavrix folder closed to others"

# --- the unit -------------------------------------------------------------------------------
dpkg-deb -x "$deb" "$work/x"
unit=$work/x/lib/systemd/system/pellar-rk7-tavrix.service
# KillMode=process: the self-update applier the agent starts outlives the agent's stop.
for line in 'ExecStart=/usr/bin/tavrix' 'Restart=on-failure' 'KillMode=process' \
  'Environment=TAVRIX_SERVICE_NAME=pellar-rk7-tavrix' 'WantedBy=multi-user.target'; do
  grep -qxF "$line" "$unit" || fail "the unit has no '$line'"
done
if command -v systemd-analyze >/dev/null; then
  # systemd-analyze wants the executable to exist: the copy in the unpacked tree stands in
  # for /usr/bin/tavrix (the link's target is the host's /var/lib/tavrix).
  mkdir -p "$work/verify"
  sed "s|^ExecStart=/usr/bin/tavrix$|ExecStart=$work/x/var/lib/tavrix/tavrix|" "$unit" \
    >"$work/verify/pellar-rk7-tavrix.service"
  out=$(systemd-analyze verify "$work/verify/pellar-rk7-tavrix.service" 2>&1) ||
    fail "systemd-analyze verify: $out"
  [ -z "$out" ] || fail "systemd-analyze verify warns: $out"
else
  echo "deb_test: systemd-analyze is not installed; the unit check skipped"
fi

# --- install, remove, purge in a scratch root ------------------------------------------------------
root=$work/root
mkdir -p "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/info"
: >"$root/var/lib/dpkg/status"
dpkg_root() {
  dpkg --root="$root" --admindir="$root/var/lib/dpkg" --force-not-root --force-script-chrootless \
    --force-depends --log=/dev/null "$@" >"$work/dpkg.out" 2>&1 || fail "dpkg $*: $(cat "$work/dpkg.out")"
}
dpkg_root -i "$deb"
grep -q "sudo tavrix enroll" "$work/dpkg.out" || fail "the installation does not say how to enroll"
[ "$(readlink "$root/usr/bin/tavrix")" = /var/lib/tavrix/tavrix ] || fail "/usr/bin/tavrix link"
[ "$("$root/var/lib/tavrix/tavrix" version)" = "$version" ] || fail "the installed executable's version"
# The agent's files, as enrollment and the service would leave them.
echo "backend: {}" >"$root/var/lib/tavrix/tavrix.yaml"
echo sealed >"$root/var/lib/tavrix/secrets.bin"
mkdir -p "$root/var/lib/tavrix/data"

dpkg_root -r tavrix
[ ! -e "$root/var/lib/tavrix/tavrix" ] && [ ! -L "$root/usr/bin/tavrix" ] ||
  fail "the removal left the executable"
[ ! -e "$root/lib/systemd/system/pellar-rk7-tavrix.service" ] || fail "the removal left the unit"
[ -f "$root/var/lib/tavrix/secrets.bin" ] && [ -f "$root/var/lib/tavrix/tavrix.yaml" ] ||
  fail "the removal took the agent's files"

dpkg_root -i "$deb"
[ "$(cat "$root/var/lib/tavrix/secrets.bin")" = sealed ] || fail "a reinstallation lost secrets.bin"
dpkg_root --purge tavrix
[ ! -e "$root/var/lib/tavrix" ] || fail "the purge left /var/lib/tavrix: $(ls -A "$root/var/lib/tavrix")"
echo "deb_test: passed"
