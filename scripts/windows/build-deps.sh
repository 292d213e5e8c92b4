#!/usr/bin/env bash
# Cross-builds the agent's libraries for x86_64-w64-mingw32 from Debian source packages
# into a static prefix kept outside the clone, and prints that prefix on standard output.
#
#   scripts/windows/build-deps.sh              build when missing, print the prefix
#   scripts/windows/build-deps.sh --prefix     print the prefix only
#
# The prefix is $TAVRIX_MINGW_CACHE/<key>/prefix (default cache /var/cache/tavrix-mingw).
# The key covers this script, the toolchain file and the compiler version, so a change
# to any of them builds a fresh prefix; an existing complete prefix is reused as it is.
# Downloaded source packages are kept in $TAVRIX_MINGW_CACHE/dl across keys. The source
# versions used are recorded in <key>/versions.txt. Progress goes to standard error.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
toolchain=$repo/cmake/mingw-w64.cmake
triplet=x86_64-w64-mingw32
cache=${TAVRIX_MINGW_CACHE:-/var/cache/tavrix-mingw}
jobs=${JOBS:-$(nproc)}

# Source packages and their build functions, in build order (zlib is not built: Debian
# ships it for mingw; it is copied in first because libzip and curl look for it).
packages=(expat openssl curl sqlite3 fmtlib yaml-cpp libzip cpp-httplib)

key=$( {
  cat "$0" "$toolchain"
  "$triplet-g++-posix" --version | head -n1
  dpkg-query -W -f='${Version}\n' libz-mingw-w64-dev googletest nlohmann-json3-dev 2>/dev/null || true
} | sha256sum | cut -c1-16)
top=$cache/$key
prefix=$top/prefix

if [ "${1:-}" = "--prefix" ]; then
  echo "$prefix"
  exit 0
fi

log() { echo "build-deps: $*" >&2; }

mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9

if [ -f "$top/complete" ]; then
  log "reusing $prefix"
  echo "$prefix"
  exit 0
fi

rm -rf "$top"
mkdir -p "$prefix"/{include,lib/pkgconfig,share} "$top/build" "$cache/dl"
build=$top/build
: >"$top/versions.txt"

# --- fetching sources -----------------------------------------------------------------

# Versions of a source package known to the APT index, newest first.
versions_of() {
  local pkg=$1 v sorted=()
  while read -r v; do
    local i=0
    while [ $i -lt ${#sorted[@]} ] && dpkg --compare-versions "${sorted[$i]}" gt "$v"; do
      i=$((i + 1))
    done
    sorted=("${sorted[@]:0:$i}" "$v" "${sorted[@]:$i}")
  done < <(apt-cache showsrc "$pkg" | awk -v p="$pkg" '/^Package:/{ok = ($2 == p)} ok && /^Version:/{print $2}' | sort -u)
  printf '%s\n' "${sorted[@]}"
}

# Unpacks the newest servable version of a source package into $build/<pkg> (patches
# applied) and prints that directory. The index may name versions the mirror does not
# serve, so each is tried in turn.
fetch() {
  local pkg=$1 v dsc dl
  dl=$cache/dl/$pkg
  mkdir -p "$dl"
  for v in $(versions_of "$pkg"); do
    local upstream=${v#*:}
    dsc=$dl/${pkg}_${upstream}.dsc
    if [ ! -f "$dsc" ]; then
      log "fetching $pkg $v"
      if ! (cd "$dl" && apt-get source --download-only -qq "$pkg=$v" >&2); then
        log "$pkg $v is not served, trying an older version"
        rm -f "$dsc"
        continue
      fi
    fi
    rm -rf "$build/$pkg"
    dpkg-source --no-check -x "$dsc" "$build/$pkg" >&2
    echo "$pkg $v" >>"$top/versions.txt"
    echo "$build/$pkg"
    return 0
  done
  log "no version of $pkg could be fetched"
  return 1
}

# --- building -------------------------------------------------------------------------

cmake_dep() {
  local src=$1 name=$2
  shift 2
  cmake -S "$src" -B "$build/$name-build" -G "Unix Makefiles" \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DTAVRIX_MINGW_PREFIX="$prefix" \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF \
    -DCMAKE_POSITION_INDEPENDENT_CODE=OFF "$@" >"$build/$name-configure.log" 2>&1 ||
    { tail -n 40 "$build/$name-configure.log" >&2; return 1; }
  cmake --build "$build/$name-build" -j "$jobs" >"$build/$name-build.log" 2>&1 ||
    { tail -n 40 "$build/$name-build.log" >&2; return 1; }
  cmake --install "$build/$name-build" >/dev/null
}

# A header of a static-only prefix declares the library static once and for all, so no
# consumer needs to know the library's "I am linked statically" macro.
declare_static() {
  local header=$1 macro=$2
  local tmp
  tmp=$(mktemp)
  printf '#ifndef %s\n#define %s 1\n#endif\n' "$macro" "$macro" | cat - "$header" >"$tmp"
  cat "$tmp" >"$header"
  rm -f "$tmp"
}

build_zlib() {
  log "zlib (Debian's mingw build)"
  local sys=/usr/$triplet
  cp "$sys/include/zlib.h" "$sys/include/zconf.h" "$prefix/include/"
  cp "$sys/lib/libz.a" "$prefix/lib/"
  cat >"$prefix/lib/pkgconfig/zlib.pc" <<EOF
prefix=$prefix
Name: zlib
Description: zlib compression library
Version: $(dpkg-query -W -f='${Version}' libz-mingw-w64-dev)
Libs: -L\${prefix}/lib -lz
Cflags: -I\${prefix}/include
EOF
  echo "zlib (libz-mingw-w64-dev) $(dpkg-query -W -f='${Version}' libz-mingw-w64-dev)" >>"$top/versions.txt"
}

build_expat() {
  local src
  src=$(fetch expat)
  [ -f "$src/CMakeLists.txt" ] || src=$src/expat
  log "expat"
  # Debian's patches test "XML_DTD == 1", but the CMake header defines the macro empty.
  sed -i 's/^#cmakedefine XML_DTD$/#cmakedefine XML_DTD 1/; s/^#cmakedefine XML_NS$/#cmakedefine XML_NS 1/' \
    "$src/expat_config.h.cmake"
  cmake_dep "$src" expat -DEXPAT_SHARED_LIBS=OFF -DEXPAT_BUILD_TOOLS=OFF \
    -DEXPAT_BUILD_EXAMPLES=OFF -DEXPAT_BUILD_TESTS=OFF -DEXPAT_BUILD_DOCS=OFF \
    -DEXPAT_BUILD_FUZZERS=OFF -DEXPAT_BUILD_PKGCONFIG=ON -DEXPAT_MSVC_STATIC_CRT=OFF
  declare_static "$prefix/include/expat_external.h" XML_STATIC
}

build_openssl() {
  local src
  src=$(fetch openssl)
  log "openssl"
  (
    cd "$src"
    ./Configure mingw64 --cross-compile-prefix="$triplet-" --prefix="$prefix" \
      --libdir=lib --openssldir="$prefix/ssl" no-shared no-tests \
      >"$build/openssl-configure.log" 2>&1
    # The libraries and headers only; the openssl program is not needed.
    make -j "$jobs" build_libs >"$build/openssl-build.log" 2>&1
    make install_dev >/dev/null 2>&1
  ) || { tail -n 40 "$build"/openssl-*.log >&2; return 1; }
}

build_curl() {
  local src
  src=$(fetch curl)
  log "curl"
  # No certificate bundle path of the build machine is baked in; the agent asks for the
  # Windows certificate store at run time.
  # HTTP and HTTPS are the only protocols the agent speaks.
  cmake_dep "$src" curl -DBUILD_CURL_EXE=OFF -DHTTP_ONLY=ON -DCURL_USE_OPENSSL=ON \
    -DOPENSSL_USE_STATIC_LIBS=ON -DCURL_USE_SCHANNEL=OFF -DCURL_ZLIB=OFF \
    -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF \
    -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_USE_GSSAPI=OFF \
    -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DENABLE_MANUAL=OFF \
    -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DCURL_CA_FALLBACK=OFF \
    -DCURL_STATICLIB=ON
  declare_static "$prefix/include/curl/curl.h" CURL_STATICLIB
}

build_sqlite3() {
  local src
  src=$(fetch sqlite3)
  log "sqlite3"
  (
    # The amalgamation is generated on the build machine, then compiled for the target.
    mkdir -p "$build/sqlite3-gen"
    cd "$build/sqlite3-gen"
    "$src/configure" --disable-tcl >"$build/sqlite3-configure.log" 2>&1
    make sqlite3.c >"$build/sqlite3-build.log" 2>&1
    "$triplet-gcc-posix" -O2 -DSQLITE_THREADSAFE=1 -c sqlite3.c -o sqlite3.o \
      >>"$build/sqlite3-build.log" 2>&1
    "$triplet-ar" rcs "$prefix/lib/libsqlite3.a" sqlite3.o
    cp sqlite3.h sqlite3ext.h "$prefix/include/"
  ) || { tail -n 40 "$build"/sqlite3-*.log >&2; return 1; }
  local version
  version=$(sed -n 's/^#define SQLITE_VERSION *"\(.*\)"/\1/p' "$prefix/include/sqlite3.h")
  cat >"$prefix/lib/pkgconfig/sqlite3.pc" <<EOF
prefix=$prefix
Name: SQLite
Description: SQL database engine
Version: $version
Libs: -L\${prefix}/lib -lsqlite3
Cflags: -I\${prefix}/include
EOF
}

build_fmtlib() {
  local src
  src=$(fetch fmtlib)
  log "fmt"
  cmake_dep "$src" fmt -DFMT_DOC=OFF -DFMT_TEST=OFF -DFMT_FUZZ=OFF -DFMT_INSTALL=ON
}

build_yaml_cpp() {
  local src
  src=$(fetch yaml-cpp)
  log "yaml-cpp"
  cmake_dep "$src" yaml-cpp -DYAML_BUILD_SHARED_LIBS=OFF -DYAML_CPP_BUILD_TESTS=OFF \
    -DYAML_CPP_BUILD_TOOLS=OFF -DYAML_CPP_BUILD_CONTRIB=OFF -DYAML_CPP_INSTALL=ON
}

build_libzip() {
  local src
  src=$(fetch libzip)
  log "libzip"
  cmake_dep "$src" libzip -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF \
    -DBUILD_DOC=OFF -DENABLE_COMMONCRYPTO=OFF -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF \
    -DENABLE_OPENSSL=OFF -DENABLE_WINDOWS_CRYPTO=OFF -DENABLE_BZIP2=OFF \
    -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF
  declare_static "$prefix/include/zipconf.h" ZIP_STATIC
}

# Only the simulators and the test servers use cpp-httplib; its single header is used as it
# is (Debian's own build splits it into a shared library).
build_cpp_httplib() {
  local src version
  src=$(fetch cpp-httplib)
  log "cpp-httplib (header)"
  cp "$src/httplib.h" "$prefix/include/"
  version=$(sed -n 's/^#define CPPHTTPLIB_VERSION "\(.*\)"/\1/p' "$src/httplib.h")
  cat >"$prefix/lib/pkgconfig/cpp-httplib.pc" <<EOF
prefix=$prefix
Name: cpp-httplib
Description: A C++ HTTP/HTTPS server and client library (header only)
Version: $version
Requires: openssl
Libs: -lws2_32 -lcrypt32
Cflags: -I\${prefix}/include -DCPPHTTPLIB_OPENSSL_SUPPORT
EOF
}

build_googletest() {
  log "googletest (Debian's shipped sources)"
  cmake_dep /usr/src/googletest googletest -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON \
    -Dgtest_disable_pthreads=OFF
  echo "googletest $(dpkg-query -W -f='${Version}' googletest)" >>"$top/versions.txt"
}

install_nlohmann_json() {
  log "nlohmann-json (headers)"
  cp -r /usr/include/nlohmann "$prefix/include/"
  mkdir -p "$prefix/share/cmake"
  cp -r /usr/share/cmake/nlohmann_json "$prefix/share/cmake/"
  echo "nlohmann-json3-dev $(dpkg-query -W -f='${Version}' nlohmann-json3-dev)" >>"$top/versions.txt"
}

# A static link needs what .pc files list as private; fold it into the public lists.
fold_private_pkgconfig() {
  local pc
  for pc in "$prefix"/lib/pkgconfig/*.pc; do
    awk '
      /^Libs.private:/ { sub(/^Libs.private:/, ""); lp = lp " " $0; next }
      /^Requires.private:/ { sub(/^Requires.private:/, ""); rp = rp ", " $0; next }
      { lines[++n] = $0 }
      END {
        for (i = 1; i <= n; i++) {
          l = lines[i]
          if (l ~ /^Libs:/) l = l lp
          if (l ~ /^Requires:/) { l = l rp; rp = "" }
          print l
        }
        if (rp != "") { sub(/^, /, "", rp); print "Requires: " rp }
      }' "$pc" >"$pc.tmp"
    mv "$pc.tmp" "$pc"
  done
}

start=$(date +%s)
build_zlib
build_expat
build_openssl
build_curl
build_sqlite3
build_fmtlib
build_yaml_cpp
build_libzip
build_cpp_httplib
build_googletest
install_nlohmann_json
fold_private_pkgconfig
rm -rf "$build"
touch "$top/complete"
log "done in $(($(date +%s) - start)) s; versions:"
sed 's/^/  /' "$top/versions.txt" >&2
echo "$prefix"
