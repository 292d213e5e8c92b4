#!/usr/bin/env bash
# Runs the cross-built unit tests under wine through ctest.
#
#   scripts/windows/test.sh <build dir> [ctest args...]
#
# The wine prefix lives in <build dir>/wine (made on first use) unless WINEPREFIX is set.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
shift
export WINEPREFIX=${WINEPREFIX:-$build/wine}
# shellcheck source=wine-env.sh
. "$here/wine-env.sh"
wine_up
export TAVRIX_WINE_UP=1
trap wine_down EXIT
ctest --test-dir "$build" --output-on-failure -j "${JOBS:-2}" --timeout 300 "$@"
