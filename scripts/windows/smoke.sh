#!/usr/bin/env bash
# Smoke test of the cross-built tavrix.exe under wine.
#
#   scripts/windows/smoke.sh <build dir>
#
# Checks `version`, the usage text (no verb, unknown verb), a DPAPI round trip between two
# processes, and, when the usage text offers the service verbs, the agent's life as a
# service through wine's service manager: install, start (the agent opens the sealed
# secrets and runs its loops), stop (it shuts down cleanly), remove. Then, when the test
# builds of another version and the backend simulator are built, self-update through the
# service manager: an UPDATE_AGENT from the simulator to a build that works is staged,
# applied and confirmed by the new build's check-in; an applier run to a build that ends at
# start rolls back. The agent's outside peers are closed ports or the simulator on
# 127.0.0.1, so nothing leaves the machine.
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
sim_pid=
cleanup() {
  timeout 60 wine "$work/tavrix.exe" remove </dev/null >/dev/null 2>&1 || true
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null || true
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

# --- self-update through the service manager ----------------------------------------------
next=$build/releases/next/tavrix.exe
crash=$build/releases/crash/tavrix.exe
sim=$build/sim/backend/backend-sim.exe
if [ ! -f "$next" ] || [ ! -f "$crash" ] || [ ! -f "$sim" ]; then
  step "update: test builds or backend simulator not built; skipped"
  step "all passed"
  exit 0
fi
next_version=$(w "$next" version)
crash_version=$(w "$crash" version)
mkdir -p releases
cp "$next" releases/next.exe
cp "$crash" releases/crash.exe
timeout -k 5 900 wine "$sim" --port 0 --token smoke-token --quiet </dev/null >sim.out 2>sim.err &
sim_pid=$!
for _ in $(seq 300); do [ -s sim.out ] && break; sleep 0.2; done
port=$(head -n1 sim.out | tr -d '\r')
[ -n "$port" ] || fail "backend simulator did not start: $(cat sim.err)"
api() { curl -fsS -X POST --data "$2" "http://127.0.0.1:$port$1"; }
# The versions the check-ins reported, one line each; heard V [N]: one of those after the
# first N was V.
checkins() { curl -fsS "http://127.0.0.1:$port/_sim/requests" | grep -o 'agentVersion[^,]*' || true; }
heard() { checkins | tail -n "+$((${2:-0} + 1))" | grep -qF "$1"; }
wait_heard() {
  local i
  for i in $(seq 1 300); do
    heard "$@" && return 0
    sleep 0.5
  done
  return 1
}

cat >tavrix.yaml <<EOF
backend:
  baseUrl: http://127.0.0.1:$port
rk7:
  host: 127.0.0.1
  port: 9
  tlsFingerprint: ""
intervals:
  checkinSeconds: 3
  pollSeconds: 30
updates:
  manifestUrl: ""
EOF
w tavrix.exe install >/dev/null || fail "install for the update failed"
w tavrix.exe start >/dev/null || fail "start for the update failed"
wait_state RUNNING || fail "the service is '$(state)', want RUNNING"
wait_heard "$version" || fail "the agent did not check in with the simulator: $(tail -n 5 "$log")"

release=$(api /_sim/releases \
  "{\"name\":\"next.zip\",\"file\":\"C:\\\\tavrix-smoke\\\\releases\\\\next.exe\",\"entry\":\"tavrix.exe\",\"version\":\"$next_version\"}") ||
  fail "the simulator made no release archive"
url=$(sed -n 's/.*"url":"\([^"]*\)".*/\1/p' <<<"$release")
sha=$(sed -n 's/.*"sha256":"\([^"]*\)".*/\1/p' <<<"$release")
payload="{\"version\":\"$next_version\",\"url\":\"$url\",\"sha256\":\"$sha\"}"
api /_sim/agents/smoke-token/commands "{\"id\":\"U-1\",\"type\":\"UPDATE_AGENT\",\"payload\":$payload}" \
  >/dev/null || fail "queueing UPDATE_AGENT"
applier_log=$work/data/update/apply-$next_version.log
for _ in $(seq 1 360); do
  grep -qE "update complete|update did not complete" "$applier_log" 2>/dev/null && break
  sleep 0.5
done
grep -q "update applied and confirmed by a check-in" "$applier_log" 2>/dev/null ||
  fail "the update was not confirmed: $(tail -n 8 "$applier_log" 2>/dev/null) $(tail -n 5 "$log")"
wait_state RUNNING || fail "the updated service is '$(state)', want RUNNING"
[ "$(w tavrix.exe version)" = "$next_version" ] || fail "tavrix.exe is not the new build"
cmp -s tavrix.exe.old "$exe" || fail "tavrix.exe.old is not the previous build"
step "update: $version -> $next_version applied through the service manager and confirmed"

seen=$(checkins | wc -l)
set +e
timeout -k 5 300 wine releases/crash.exe apply-update --target 'C:\tavrix-smoke\tavrix.exe' \
  --data-dir 'C:\tavrix-smoke\data' --version "$crash_version" --settle 0s --health-wait 20s \
  </dev/null >crash.out 2>&1
rc=$?
set -e
out=$(tr -d '\r' <crash.out)
[ "$rc" -eq 1 ] || fail "the applier of a broken build ended with $rc, want 1: $out"
grep -q "rolled back to the previous binary" <<<"$out" || fail "no rollback: $out"
cmp -s tavrix.exe "$next" || fail "after the rollback tavrix.exe is not the previous build"
cmp -s "tavrix.exe.failed-$crash_version" "$crash" || fail "the broken build was not kept aside"
wait_state RUNNING || fail "the rolled-back service is '$(state)', want RUNNING"
wait_heard "$next_version" "$seen" || fail "the restored build did not check in"
step "update: $crash_version rolled back, $next_version running again"
step "all passed"
