#!/usr/bin/env bash
# Runs a Windows program under wine: the cross-build's test launcher (CMake's
# CMAKE_CROSSCOMPILING_EMULATOR) and a helper for running programs by hand.
#
#   scripts/windows/wine-run.sh program.exe [args...]
#
# Uses the prefix and server of wine-env.sh; a server started here ends by itself 30 s
# after its last client. TAVRIX_WINE_TIMEOUT (seconds, default 600) bounds the run.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=wine-env.sh
. "$here/wine-env.sh"
# test.sh and smoke.sh start the server themselves and set TAVRIX_WINE_UP.
[ -n "${TAVRIX_WINE_UP:-}" ] || wine_up 30
exec timeout -k 10 "${TAVRIX_WINE_TIMEOUT:-600}" wine "$@"
