#!/usr/bin/env bash
# The Windows installer under wine, against the simulators on 127.0.0.1.
#
#   scripts/windows/msi-test.sh <build dir>
#
# 0. `msiexec /i` with a pairing code the backend rejects fails and leaves nothing.
# 1. `msiexec /i` of the build's tavrix-<version>-x64.msi with ENROLL_CODE and the other
#    enroll values: tavrix.exe lands in %ProgramFiles%\Pellar\Tavrix, the agent is enrolled,
#    the service runs and checks in with the backend simulator.
# 2. `msiexec /i` of a higher version (the next-version test build when it is built, else
#    the same executable): the old product is replaced, the enrollment (secrets.bin,
#    tavrix.yaml) is kept and the service runs again and checks in.
# 3. `msiexec /x`: the service and tavrix.exe are gone, the agent's files stay.
# 4. An install over those files and `msiexec /x REMOVE_DATA=1`: nothing of the agent stays.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
export WINEPREFIX=${WINEPREFIX:-$build/wine}
# shellcheck source=wine-env.sh
. "$here/wine-env.sh"

service=pellar-rk7-tavrix
step() { echo "msi: $*"; }
fail() {
  echo "msi: FAILED: $*" >&2
  [ -f "${last_log:-}" ] && tr -d '\r' <"$last_log" | grep -aiE "error|fail|return value 3" | tail -n 20 >&2
  exit 1
}
w() { timeout -k 5 120 wine "$@" </dev/null | tr -d '\r'; }

version=$(sed -n 's/^TAVRIX_VERSION:STRING=//p' "$build/CMakeCache.txt")
msi=$build/tavrix-$version-x64.msi
if [ ! -f "$msi" ]; then
  step "$msi is not built yet; skipped"
  exit 0
fi
for f in sim/rk7/rk7-sim.exe sim/backend/backend-sim.exe; do
  [ -f "$build/$f" ] || fail "$build/$f is not built"
done

wine_up
work=$WINEPREFIX/drive_c/tavrix-msi
dir=$WINEPREFIX/drive_c/Program\ Files/Pellar/Tavrix
pids=()
next_msi=
cleanup() {
  local pid m
  # Whatever a failed run left installed, so that the next run starts from nothing.
  for m in "$next_msi" "$msi"; do
    [ -f "$m" ] && timeout 120 wine msiexec /x "$(winepath -w "$m")" /qn </dev/null >/dev/null 2>&1
  done
  timeout 60 wine "$dir/tavrix.exe" remove </dev/null >/dev/null 2>&1 || true
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wine_down
}
trap cleanup EXIT
rm -rf "$work" "$dir"
mkdir -p "$work"

# The newer installer: the next-version build when there is one.
next_exe=$build/releases/next/tavrix.exe
[ -f "$next_exe" ] || next_exe=$build/tavrix.exe
next_version=$(w "$next_exe" version)
if [ "$next_exe" = "$build/tavrix.exe" ] || [ "$next_version" = "$version" ]; then
  IFS=. read -r a b c <<<"${version%%[!0-9.]*}"
  next_version=$a.$b.$((c + 1))
fi
next_msi=$work/tavrix-$next_version-x64.msi
"$here/build-msi.sh" "$next_exe" "$next_version" "$next_msi"

# Windows keeps these out of the installer's log (wine's log does not).
msiinfo export "$msi" Property | tr -d '\r' | grep -qx $'MsiHiddenProperties\tRK7_PASSWORD;ENROLL_CODE' ||
  fail "the installer does not hide RK7_PASSWORD and ENROLL_CODE"

# --- the simulators -----------------------------------------------------------------------
code=MSIT-0427
token=msi-agent-token
timeout -k 5 600 wine "$build/sim/rk7/rk7-sim.exe" --port 0 --quiet </dev/null >"$work/rk7.out" 2>"$work/rk7.err" &
pids+=($!)
timeout -k 5 600 wine "$build/sim/backend/backend-sim.exe" --port 0 --pairing-code "$code" \
  --agent-token "$token" --config '{"revision":1,"checkinIntervalSeconds":2,"pollIntervalSeconds":30}' \
  --quiet </dev/null >"$work/backend.out" 2>"$work/backend.err" &
pids+=($!)
for _ in $(seq 300); do
  grep -q '^fingerprint=' "$work/rk7.out" 2>/dev/null && [ -s "$work/backend.out" ] && break
  sleep 0.2
done
rk7_port=$(sed -n 's/^port=\([0-9]*\).*/\1/p' "$work/rk7.out")
backend_port=$(head -n1 "$work/backend.out" | tr -d '\r')
[ -n "$rk7_port" ] || fail "rk7-sim did not start: $(cat "$work/rk7.err")"
[ -n "$backend_port" ] || fail "backend-sim did not start: $(cat "$work/backend.err")"
step "simulators: rk7 on $rk7_port, backend on $backend_port"

# The versions the check-ins reported, one line each; heard V [N]: one after the first N was V.
checkins() {
  curl -fsS "http://127.0.0.1:$backend_port/_sim/requests" | grep -o 'agentVersion[^,]*' || true
}
heard() { checkins | tail -n "+$((${2:-0} + 1))" | grep -qF "$1"; }
wait_heard() {
  local i
  for i in $(seq 1 120); do
    heard "$@" && return 0
    sleep 0.5
  done
  return 1
}
state() { timeout 60 wine sc query "$service" </dev/null 2>/dev/null | tr -d '\r' | awk '/STATE/ {print $4}'; }
wait_state() {
  local want=$1 i
  for i in $(seq 1 100); do
    [ "$(state)" = "$want" ] && return 0
    sleep 0.2
  done
  return 1
}
# msiexec <log name> <arguments...>: the log in C:\tavrix-msi\<log name>.log.
msiexec() {
  last_log=$work/$1.log
  local name=$1
  shift
  timeout -k 5 300 wine msiexec "$@" /qn /l*v "C:\\tavrix-msi\\$name.log" </dev/null >/dev/null 2>&1
}
log=$dir/logs/tavrix.log

# --- 0. a rejected pairing code rolls the installation back --------------------------------
if msiexec rejected /i "$(winepath -w "$msi")" ENROLL_CODE=WRONG-0000 RK7_HOST=127.0.0.1 \
  RK7_PORT="$rk7_port" RK7_LOGIN=xml RK7_PASSWORD=xml-pass BACKEND_URL="http://127.0.0.1:$backend_port"; then
  fail "msiexec /i with a rejected pairing code succeeded"
fi
[ ! -e "$dir/tavrix.exe" ] || fail "a failed installation left tavrix.exe"
if timeout 60 wine sc query "$service" </dev/null 2>/dev/null | tr -d '\r' | grep -q STATE; then
  fail "a failed installation left the service registered"
fi
step "rejected code: the installation failed and was rolled back"

# --- 1. install with enrollment ---------------------------------------------------------------
msiexec install /i "$(winepath -w "$msi")" ENROLL_CODE="$code" RK7_HOST=127.0.0.1 RK7_PORT="$rk7_port" \
  RK7_LOGIN=xml RK7_PASSWORD=xml-pass BACKEND_URL="http://127.0.0.1:$backend_port" ||
  fail "msiexec /i $(basename "$msi") failed"
[ -f "$dir/tavrix.exe" ] || fail "no tavrix.exe in Program Files\\Pellar\\Tavrix"
[ -f "$dir/secrets.bin" ] || fail "the installer did not enroll (no secrets.bin)"
grep -q "127.0.0.1:$backend_port" "$dir/tavrix.yaml" || fail "tavrix.yaml does not name the backend"
grep -aq xml-pass "$dir/secrets.bin" && fail "secrets.bin holds the password in the clear"
wait_state RUNNING || fail "the installed service is '$(state)', want RUNNING"
# Registered to start with the system, running the installed executable (wine keeps neither
# the delayed start nor the recovery actions, so those are not seen here).
registration=$(w reg query 'HKLM\System\CurrentControlSet\Services\pellar-rk7-tavrix')
grep -qE 'ImagePath +REG_SZ +"C:\\Program Files\\Pellar\\Tavrix\\tavrix\.exe"$' <<<"$registration" ||
  fail "the service does not run the installed tavrix.exe: $registration"
grep -qE 'Start +REG_DWORD +0x2$' <<<"$registration" || fail "the service is not automatic: $registration"
wait_heard "$version" || fail "the installed agent did not check in: $(tail -n 5 "$log" 2>/dev/null)"
step "install: $version enrolled, running as a service, checked in"

# --- 2. upgrade ---------------------------------------------------------------------------------
secrets_sum=$(sha256sum <"$dir/secrets.bin")
yaml_sum=$(sha256sum <"$dir/tavrix.yaml")
seen=$(checkins | wc -l)
msiexec upgrade /i "$(winepath -w "$next_msi")" || fail "msiexec /i $(basename "$next_msi") failed"
[ "$(sha256sum <"$dir/secrets.bin")" = "$secrets_sum" ] || fail "the upgrade changed secrets.bin"
[ "$(sha256sum <"$dir/tavrix.yaml")" = "$yaml_sum" ] || fail "the upgrade changed tavrix.yaml"
cmp -s "$dir/tavrix.exe" "$next_exe" || fail "tavrix.exe is not the newer build"
wait_state RUNNING || fail "the upgraded service is '$(state)', want RUNNING"
wait_heard "$(w "$next_exe" version)" "$seen" || fail "the upgraded agent did not check in"
products=$(w reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s |
  grep -c 'Pellar r_keeper 7 Tavrix' || true)
[ "$products" -eq 1 ] || fail "$products products installed after the upgrade, want 1"
step "upgrade: $version -> $next_version in place, enrollment kept, checked in again"

# --- 3. uninstall ---------------------------------------------------------------------------------
msiexec uninstall /x "$(winepath -w "$next_msi")" || fail "msiexec /x failed"
if timeout 60 wine sc query "$service" </dev/null 2>/dev/null | tr -d '\r' | grep -q STATE; then
  fail "the service is still registered after the uninstall"
fi
[ ! -e "$dir/tavrix.exe" ] || { tr -d "\r" <"$last_log" | grep -av "^Property" | grep -a -A3 -i "StopServices\|RemoveFiles\|DeleteServices"; fail "tavrix.exe is still there after the uninstall"; }
[ -f "$dir/secrets.bin" ] && [ -f "$dir/tavrix.yaml" ] && [ -d "$dir/data" ] ||
  fail "the uninstall took the agent's files"
step "uninstall: service and program removed, tavrix.yaml, secrets.bin and data kept"

# --- 4. uninstall with REMOVE_DATA=1 ---------------------------------------------------------------
msiexec reinstall /i "$(winepath -w "$next_msi")" || fail "msiexec /i over the kept files failed"
[ "$(state)" = STOPPED ] || fail "an install without ENROLL_CODE left the service '$(state)', want STOPPED"
msiexec remove-data /x "$(winepath -w "$next_msi")" REMOVE_DATA=1 || fail "msiexec /x REMOVE_DATA=1 failed"
[ ! -e "$dir" ] || fail "REMOVE_DATA=1 left $(ls -A "$dir" | tr '\n' ' ')"
step "uninstall REMOVE_DATA=1: nothing left"
step "all passed"
