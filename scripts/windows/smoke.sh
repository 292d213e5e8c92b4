#!/usr/bin/env bash
# Smoke test of the cross-built tavrix.exe under wine.
#
#   scripts/windows/smoke.sh <build dir>
#
# Checks `version`, the usage text (no verb, unknown verb), a DPAPI round trip between two
# processes, and, when the usage text offers the service verbs, the agent's life as a
# service through wine's service manager: install, start (the agent opens the sealed
# secrets and runs its loops), stop (it shuts down cleanly), remove. The agent's outside
# peers are closed ports on 127.0.0.1, so nothing leaves the machine.
# Parts whose programs or verbs are missing are skipped with a note.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
export WINEPREFIX=${WINEPREFIX:-$build/wine}
# shellcheck source=wine-env.sh
. "$here/wine-env.sh"

service=pellar-rk7-tavrix
step() { echo "smoke: $*"; }
fail() {
  echo "smoke: FAILED: $*" >&2
  exit 1
}
# Runs a Windows program; its standard output without carriage returns goes to stdout.
w() { timeout -k 5 120 wine "$@" </dev/null | tr -d '\r'; }

exe=$build/tavrix.exe
if [ ! -f "$exe" ]; then
  step "tavrix.exe is not built yet; skipped"
  exit 0
fi
version=$(sed -n 's/^TAVRIX_VERSION:STRING=//p' "$build/CMakeCache.txt")

wine_up
work=$WINEPREFIX/drive_c/tavrix-smoke
cleanup() {
  timeout 60 wine "$work/tavrix.exe" remove </dev/null >/dev/null 2>&1 || true
  wine_down
}
trap cleanup EXIT
rm -rf "$work"
mkdir -p "$work"
cp "$exe" "$work/tavrix.exe"
cd "$work"

# --- version and usage -----------------------------------------------------------------
out=$(w tavrix.exe version)
[ "$out" = "$version" ] || fail "version printed '$out', want '$version'"
step "version: $out"

usage_want="$service $version"
out=$(w tavrix.exe) || fail "no verb: exit code not 0"
[ "$(sed -n 1p <<<"$out")" = "$usage_want" ] || fail "usage first line: '$(sed -n 1p <<<"$out")'"
usage_line=$(sed -n 2p <<<"$out")
[[ "$usage_line" == "usage: tavrix.exe "* ]] || fail "usage second line: '$usage_line'"
set +e
timeout -k 5 120 wine tavrix.exe no-such-verb </dev/null >/dev/null 2>&1
rc=$?
set -e
[ "$rc" -eq 2 ] || fail "unknown verb: exit code $rc, want 2"
step "usage: ok ($usage_line)"

# --- DPAPI round trip between two processes ---------------------------------------------
seal=$build/seal-file.exe
[ -f "$seal" ] || fail "$seal is not built"
secrets='{"rk7Login":"smoke","rk7Password":"smoke-pass","agentToken":"smoke-token"}'
printf '%s' "$secrets" | timeout 60 wine "$seal" seal 'C:\tavrix-smoke\secrets.bin' >/dev/null ||
  fail "sealing secrets.bin"
grep -q smoke-pass secrets.bin && fail "secrets.bin holds the password in the clear"
got=$(timeout 60 wine "$seal" open 'C:\tavrix-smoke\secrets.bin' </dev/null)
[ "$got" = "$secrets" ] || fail "DPAPI round trip gave '$got'"
step "dpapi: sealed in one process, opened in another"

# --- the agent as a service -------------------------------------------------------------
has_verb() { [[ "|${usage_line#usage: tavrix.exe }|" == *"|$1|"* ]]; }
for v in install start stop remove; do
  if ! has_verb "$v"; then
    step "verb '$v' not offered yet; service part skipped"
    exit 0
  fi
done

state() { timeout 60 wine sc query "$service" </dev/null 2>/dev/null | tr -d '\r' | awk '/STATE/ {print $4}'; }
wait_state() {
  local want=$1 i
  for i in $(seq 1 100); do
    [ "$(state)" = "$want" ] && return 0
    sleep 0.2
  done
  return 1
}
log=$work/logs/tavrix.log
wait_log() {
  local text=$1 i
  for i in $(seq 1 150); do
    grep -qF "$text" "$log" 2>/dev/null && return 0
    sleep 0.2
  done
  return 1
}

# Peers on closed loopback ports; no update checks.
cat >tavrix.yaml <<'EOF'
backend:
  baseUrl: http://127.0.0.1:9
rk7:
  host: 127.0.0.1
  port: 9
  tlsFingerprint: ""
intervals:
  checkinSeconds: 20
  pollSeconds: 7
updates:
  manifestUrl: ""
rk7Defaults:
  stationCode: "1"
  creatorCode: "4"
  managerCode: "2"
  deleteReasonCode: "2"
  guests: 2
EOF

out=$(w tavrix.exe install) || fail "install failed: $out"
[ "$out" = "service install: OK" ] || fail "install printed '$out'"
wait_state STOPPED || fail "installed service is '$(state)', want STOPPED"
step "install: ok"

out=$(w tavrix.exe start) || fail "start failed: $out"
[ "$out" = "service start: OK" ] || fail "start printed '$out'"
wait_state RUNNING || fail "started service is '$(state)', want RUNNING"
wait_log "pellar-rk7-tavrix starting" || fail "the service wrote no start record"
# Past the start-up steps that could end it (bootstrap, secrets, data dir, stores).
sleep 3
[ "$(state)" = RUNNING ] || fail "service ended after start: $(tail -n 5 "$log")"
grep -q "cannot read" "$log" && fail "the service could not read its files: $(tail -n 5 "$log")"
[ -d "$work/data" ] || fail "the service made no data directory"
step "start: running as a service"

out=$(w tavrix.exe stop) || fail "stop failed: $out"
[ "$out" = "service stop: OK" ] || fail "stop printed '$out'"
wait_state STOPPED || fail "stopped service is '$(state)', want STOPPED"
wait_log "shutting down" || fail "the service did not shut down through the run wiring"
step "stop: ok"

out=$(w tavrix.exe remove) || fail "remove failed: $out"
[ "$out" = "service remove: OK" ] || fail "remove printed '$out'"
if timeout 60 wine sc query "$service" </dev/null 2>/dev/null | tr -d '\r' | grep -q STATE; then
  fail "removed service is still known"
fi
step "remove: ok"
step "all passed"
