#!/usr/bin/env bash
# Prepares this machine for the Windows cross-build: the Debian packages of
# scripts/windows/packages.txt, the posix-thread compiler as the default mingw compiler,
# and Debian source entries for fetching the libraries' sources. Safe to run repeatedly.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
"$here/../install-deps.sh" "$here/packages.txt"

# Installing any -win32 mingw package flips these to the win32 thread model, which has no
# std::mutex. The build names the -posix compilers itself; this keeps tools that use the
# plain names (OpenSSL's build) on the same model.
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
for tool in gcc g++; do
  want=/usr/bin/x86_64-w64-mingw32-$tool-posix
  if [ "$(readlink -f "/usr/bin/x86_64-w64-mingw32-$tool")" != "$(readlink -f "$want")" ]; then
    $SUDO update-alternatives --set "x86_64-w64-mingw32-$tool" "$want" >/dev/null
  fi
done

"$here/enable-deb-src.sh"
