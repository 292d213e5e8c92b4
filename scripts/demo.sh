#!/usr/bin/env bash
# Runs the agent against the bundled simulators: rk7-sim with its demo timer (reservation
# orders opened, billed, paid and closed a few seconds apart), backend-sim with a pairing code.
# First `tavrix probe` checks the till read-only.
# The agent is enrolled with `tavrix enroll`, runs for a while (checking in every 5 seconds;
# the backend hands it a PING, a SYNC_TABLES and a CREATE_ORDER for a reservation with a 10 %
# discount), is stopped with SIGINT, and the script shows the reservation's order on the till
# (a dish was added to it meanwhile, so the agent placed the booked discount), what the backend
# received (one line per heartbeat, command result, order event, check and holds report), then
# the tail of the agent's log. Last, the agent is installed as a service of the built-in
# service manager and updated by the backend to a test build reporting another version, and
# `tavrix status` sums up the installation.
#
# Usage: scripts/demo.sh [seconds] (default 32).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$top/build
secs=${1:-32}
demo=$build/demo
rm -rf "$demo"
mkdir -p "$demo"
cp "$build/tavrix" "$demo/"
export TAVRIX_MACHINE_KEY_FILE=$demo/machine.key
code=DEMO-2026

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

token=demo-agent-token
"$build/sim/backend/backend-sim" --port 0 --pairing-code "$code" --venue demo-venue \
  --agent-token "$token" \
  --config '{"revision":1,"pollIntervalSeconds":2,"checkinIntervalSeconds":5,
    "defaultStationCode":"1","defaultCreatorCode":"1","defaultManagerCode":"1",
    "defaultDeleteReasonCode":"1","discountMode":"AMOUNT","discountCode":"10"}' \
  >"$demo/backend-sim.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$demo/backend-sim.out" ] && break; sleep 0.1; done
backend_port=$(head -n1 "$demo/backend-sim.out")
# The till starts its demo timer when it starts, so it comes up last, just before enrolling.
"$build/sim/rk7/rk7-sim" --port 0 --login xml --password xml-pass --demo-orders \
  >"$demo/rk7-sim.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  grep -q '^fingerprint=' "$demo/rk7-sim.out" 2>/dev/null && break
  sleep 0.1
done
rk7_port=$(sed -n 's/^port=//p' "$demo/rk7-sim.out")
echo "rk7-sim on 127.0.0.1:$rk7_port, backend-sim on 127.0.0.1:$backend_port"

echo
echo "--- tavrix probe: a field engineer's read-only check of the till before enrolling"
"$demo/tavrix" probe --rk7-host 127.0.0.1 --rk7-port "$rk7_port" --rk7-login xml \
  --rk7-password xml-pass || true

# No release checks from the demo: enrollment keeps what the bootstrap file already says.
printf 'updates:\n  manifestUrl: ""\n' >"$demo/tavrix.yaml"
(cd "$demo" && ./tavrix enroll --code "$code" --rk7-host 127.0.0.1 --rk7-port "$rk7_port" \
  --rk7-login xml --rk7-password xml-pass --backend "http://127.0.0.1:$backend_port")

echo
echo "running tavrix for ${secs}s (stopped with SIGINT) while the till works..."
# The backend's commands wait in its queue for the agent's next check-in. The reservation books
# table 2003 ("Стол 3") for four guests with 10 % off.
booking='{"id":"demo-book-1","type":"CREATE_ORDER","payload":{"posReserveRef":"demo-res-1",
  "tableIdent":"2003","reservationCode":"DEMO-1","guests":4,"holder":"Анна",
  "discountTerms":{"reservationCode":"DEMO-1","discountEligible":true,"discountPercent":10,
  "revision":1}}}'
for cmd in '{"id":"demo-ping-1","type":"PING"}' '{"id":"demo-tables-1","type":"SYNC_TABLES"}' \
  "$booking"; do
  curl -fsS -o /dev/null -X POST --data "$cmd" \
    "http://127.0.0.1:$backend_port/_sim/agents/$token/commands"
done
(cd "$demo" && timeout -s INT "$secs" ./tavrix run >/dev/null 2>"$demo/tavrix.err") &
pids+=($!)
agent_pid=$!

# The reservation's order on the till, as one line of the simulator's order list.
till_order() {
  curl -fsSk "https://127.0.0.1:$rk7_port/_sim/orders" | sed 's/},{"guid"/}\n{"guid"/g' |
    grep '"posReserveRef":"demo-res-1"' || true
}
# Once the order is open, a waiter adds a dish (450.00) and the 10 % service charge (a markup
# line, not a discount); the agent places the booked 45.00 once, the guest's bill is
# 450.00 + 45.00 - 45.00, and the guest pays, so the backend gets the check with its discount and
# its markup apart.
for _ in $(seq "$((secs * 5))"); do
  guid=$(till_order | sed -n 's/.*"guid":"\([^"]*\)".*/\1/p')
  [ -n "$guid" ] && break
  sleep 0.2
done
if [ -n "$guid" ]; then
  path=$(printf '%s' "$guid" | sed 's/{/%7B/; s/}/%7D/')
  curl -fsSk -o /dev/null -X POST --data '{"code":"101","quantity":1000}' \
    "https://127.0.0.1:$rk7_port/_sim/orders/$path/dishes"
  curl -fsSk -o /dev/null -X POST --data '{"code":"12","amount":1000}' \
    "https://127.0.0.1:$rk7_port/_sim/orders/$path/discounts"
  for _ in $(seq "$((secs * 5))"); do
    till_order | grep -q '"code":"10"' && break
    sleep 0.2
  done
  bill=$(till_order | sed -n 's/.*"guests":[0-9]*,"sum":\([0-9-]*\).*/\1/p')
  curl -fsSk -o /dev/null -X POST --data '{}' "https://127.0.0.1:$rk7_port/_sim/orders/$path/close"
fi
wait "$agent_pid" || true

echo
echo "--- the reservation's order on the till (rk7-sim): the dish, the service charge, the"
echo "    agent's discount line"
till_order
if [ -n "${bill:-}" ]; then
  printf "the guest's bill: 450.00 dish + 45.00 service - 45.00 booked = %d.%02d\n" \
    "$((bill / 100))" "$((bill % 100))"
fi
echo
echo "--- what the till's staff did (rk7-sim)"
grep '^demo: ' "$demo/rk7-sim.out" || true
echo
echo "--- what the backend received (backend-sim)"
tail -n +2 "$demo/backend-sim.out"
echo
echo "--- tavrix log, last 40 lines ($demo/logs/tavrix.log)"
tail -n 40 "$demo/logs/tavrix.log"
if [ -s "$demo/tavrix.err" ]; then
  echo "--- standard error"
  cat "$demo/tavrix.err"
fi

# Self-update: the agent now runs as a service of the built-in service manager and the backend
# asks it to update to a test build of the same sources that reports another version. The
# applier it starts swaps the executables, restarts the service and waits for the new build's
# check-in.
next_bin=$build/releases/next/tavrix
if [ -x "$next_bin" ]; then
  next_version=$("$next_bin" version)
  echo
  echo "--- self-update to $next_version (tavrix as a service; the backend sends UPDATE_AGENT)"
  export TAVRIX_SERVICE_ROOT=$demo/services
  (cd "$demo" && ./tavrix install && ./tavrix start)
  release=$(curl -fsS -X POST \
    --data "{\"name\":\"tavrix-$next_version.zip\",\"file\":\"$next_bin\",\"version\":\"$next_version\"}" \
    "http://127.0.0.1:$backend_port/_sim/releases")
  url=$(sed -n 's/.*"url":"\([^"]*\)".*/\1/p' <<<"$release")
  sha=$(sed -n 's/.*"sha256":"\([^"]*\)".*/\1/p' <<<"$release")
  curl -fsS -o /dev/null -X POST --data "{\"id\":\"demo-update-1\",\"type\":\"UPDATE_AGENT\",
    \"payload\":{\"version\":\"$next_version\",\"url\":\"$url\",\"sha256\":\"$sha\"}}" \
    "http://127.0.0.1:$backend_port/_sim/agents/$token/commands"
  applier_log=$demo/data/update/apply-$next_version.log
  for _ in $(seq 600); do
    grep -qE '"update complete"|"update did not complete"' "$applier_log" 2>/dev/null && break
    sleep 0.2
  done
  echo "the agent checked the release's signature before unpacking anything:"
  grep -h '"release signature verified"' "$demo"/logs/*.log 2>/dev/null |
    sed -n 's/.*"signature":"\([^"]*\)".*/  release signature verified (\1)/p' | head -n 1 || true
  echo "the applier's log ($applier_log):"
  sed -n 's/.*"msg":"\([^"]*\)".*/  \1/p' "$applier_log" || true
  echo "backend-sim saw:"
  grep 'demo-update-1' "$demo/backend-sim.out" | sed 's/^/  /' || true
  echo "installed: tavrix $("$demo/tavrix" version), previous kept as tavrix.old:" \
    "$("$demo/tavrix.old" version)"
  echo
  echo "--- tavrix status: is it working? (the installation's own files, no network)"
  (cd "$demo" && ./tavrix status) || true
  echo
  echo "--- tavrix logs --level WARN -n 5: the agent's last warnings, readably"
  (cd "$demo" && ./tavrix logs --level WARN -n 5) || true
  echo
  echo "--- tavrix diagnostics: one zip for a support engineer, without secrets"
  (cd "$demo" && ./tavrix diagnostics --out "$demo/diagnostics.zip") || true
  if command -v unzip >/dev/null; then unzip -l "$demo/diagnostics.zip" | sed 's/^/  /'; fi
  (cd "$demo" && ./tavrix remove >/dev/null)
fi
