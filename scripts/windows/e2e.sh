#!/usr/bin/env bash
# The venue scenario end to end against the cross-built programs under wine.
#
#   scripts/windows/e2e.sh <windows build dir> <linux build dir>
#
# Runs the Linux e2e_test's ScenarioTest with TAVRIX_E2E_WINDOWS_BUILD set: the test starts
# tavrix.exe, rk7-sim.exe and backend-sim.exe of the Windows build under wine, enrolls the
# agent, runs it as a service through wine's service manager and drives the till and the
# backend simulator over HTTP on 127.0.0.1. The prefix is the build's wine folder (the one the
# unit and smoke tests use) unless WINEPREFIX says otherwise; its server is started here and
# ended on exit.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
win=$(cd "$1" && pwd)
linux=$(cd "$2" && pwd)
export WINEPREFIX=${WINEPREFIX:-$win/wine}
# shellcheck source=wine-env.sh
. "$here/wine-env.sh"

test_bin=$linux/tests/e2e/e2e_test
[ -x "$test_bin" ] || {
  echo "e2e: $test_bin is not built" >&2
  exit 1
}
if [ ! -f "$win/tavrix.exe" ]; then
  echo "e2e: $win/tavrix.exe is not built yet; skipped"
  exit 0
fi

wine_up
trap wine_down EXIT
export TAVRIX_E2E_WINDOWS_BUILD=$win
timeout -k 10 600 "$test_bin" --gtest_filter='ScenarioTest.*'
