#!/usr/bin/env bash
# Builds a static libcurl for the Linux release build from Debian's curl source package:
# HTTP and HTTPS over the system's OpenSSL and nothing else, so the agent does not load the
# dozens of libraries Debian's libcurl brings (GnuTLS, Kerberos, LDAP, ssh, rtmp, ...).
# Prints the install prefix on standard output; progress goes to standard error.
#
#   scripts/linux/build-curl.sh              build when missing, print the prefix
#   scripts/linux/build-curl.sh --prefix     print the prefix only
#
# The prefix is $TAVRIX_CURL_CACHE/<key>/prefix (default cache /var/cache/tavrix-curl). The
# key covers this script, the compiler and the OpenSSL headers' version, so a change to any
# of them builds a fresh prefix; a complete prefix is reused as it is. The downloaded source
# package is kept in $TAVRIX_CURL_CACHE/dl across keys; the version used is recorded in
# <key>/versions.txt.
set -euo pipefail

cache=${TAVRIX_CURL_CACHE:-/var/cache/tavrix-curl}
jobs=${JOBS:-$(nproc)}

key=$( {
  cat "$0"
  gcc --version | head -n1
  dpkg-query -W -f='${Version}\n' libssl-dev 2>/dev/null || true
} | sha256sum | cut -c1-16)
top=$cache/$key
prefix=$top/prefix

if [ "${1:-}" = "--prefix" ]; then
  echo "$prefix"
  exit 0
fi

log() { echo "build-curl: $*" >&2; }

mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9

if [ -f "$top/complete" ]; then
  echo "$prefix"
  exit 0
fi

start=$(date +%s)
rm -rf "$top"
mkdir -p "$prefix" "$top/build" "$cache/dl"
build=$top/build

# The newest version of the source package the mirror serves (the index may name versions
# it does not serve, so each is tried in turn, newest first).
dl=$cache/dl
src=
apt-cache showsrc curl 2>/dev/null | grep -q '^Package: curl' ||
  "$(dirname "$0")/../windows/enable-deb-src.sh" >&2
for v in $(apt-cache showsrc curl | awk '/^Package:/{ok = ($2 == "curl")} ok && /^Version:/{print $2}' |
  sort -u | sort -r -V); do
  dsc=$dl/curl_${v#*:}.dsc
  if [ ! -f "$dsc" ]; then
    log "fetching curl $v"
    if ! (cd "$dl" && apt-get source --download-only -qq "curl=$v" >&2); then
      log "curl $v is not served, trying an older version"
      rm -f "$dsc"
      continue
    fi
  fi
  dpkg-source --no-check -x "$dsc" "$build/curl" >"$build/unpack.log" 2>&1 ||
    { tail -n 20 "$build/unpack.log" >&2; exit 1; }
  echo "curl $v" >"$top/versions.txt"
  src=$build/curl
  break
done
[ -n "$src" ] || { log "no version of curl could be fetched"; exit 1; }

log "building curl"
# Position-independent, for the agent's PIE executable. The certificate bundle is Debian's
# (found by curl's configuration); the backend's roots come from the system.
cmake -S "$src" -B "$build/curl-build" -G "Unix Makefiles" \
  -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib -DCMAKE_BUILD_TYPE=Release \
  -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
  -DBUILD_CURL_EXE=OFF -DHTTP_ONLY=ON -DCURL_USE_OPENSSL=ON -DCURL_ZLIB=OFF \
  -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF \
  -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_USE_GSSAPI=OFF \
  -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DENABLE_MANUAL=OFF \
  -DENABLE_THREADED_RESOLVER=ON >"$build/configure.log" 2>&1 ||
  { tail -n 40 "$build/configure.log" >&2; exit 1; }
cmake --build "$build/curl-build" -j "$jobs" >"$build/build.log" 2>&1 ||
  { tail -n 40 "$build/build.log" >&2; exit 1; }
cmake --install "$build/curl-build" >/dev/null
rm -rf "$build"
touch "$top/complete"
log "done in $(($(date +%s) - start)) s: $(cat "$top/versions.txt")"
echo "$prefix"
