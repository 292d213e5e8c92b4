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
# A failing program is run once more: under wine a test program now and then fails at the
# prefix's start or hangs in a thread hand-over that never fails on Linux or in the sanitizer
# builds (seen about once in ten full runs). A second failure fails the step.
ctest --test-dir "$build" --output-on-failure -j "${JOBS:-2}" --timeout 300 \
  --repeat until-pass:2 "$@"
