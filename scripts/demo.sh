#!/usr/bin/env bash
# Runs the agent against the bundled RK7 and backend simulators for a while, then stops it
# with SIGINT and prints its log. Usage: scripts/demo.sh [seconds] (default 20).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$top/build
secs=${1:-20}
demo=$build/demo
rm -rf "$demo"
mkdir -p "$demo"
cp "$build/tavrix" "$demo/"
export TAVRIX_MACHINE_KEY_FILE=$demo/machine.key

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; }
trap cleanup EXIT

"$build/sim/rk7/rk7-sim" --port 0 --login xml --password xml-pass >"$demo/rk7-sim.out" 2>&1 &
pids+=($!)
"$build/sim/backend/backend-sim" --port 0 --token demo-token >"$demo/backend-sim.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  grep -q '^fingerprint=' "$demo/rk7-sim.out" 2>/dev/null && [ -s "$demo/backend-sim.out" ] && break
  sleep 0.1
done
rk7_port=$(sed -n 's/^port=//p' "$demo/rk7-sim.out")
rk7_pin=$(sed -n 's/^fingerprint=//p' "$demo/rk7-sim.out")
backend_port=$(head -n1 "$demo/backend-sim.out")
echo "rk7-sim on 127.0.0.1:$rk7_port (pin $rk7_pin), backend-sim on 127.0.0.1:$backend_port"

DEMO_RK7_PASSWORD=xml-pass "$build/demo-setup" "$demo" "http://127.0.0.1:$backend_port" \
  127.0.0.1 "$rk7_port" "$rk7_pin" xml demo-token

echo "running tavrix for ${secs}s (stopped with SIGINT)..."
(cd "$demo" && timeout -s INT "$secs" ./tavrix run >/dev/null 2>"$demo/tavrix.err") || true
echo "--- tavrix log ($demo/logs/tavrix.log)"
cat "$demo/logs/tavrix.log"
[ -s "$demo/tavrix.err" ] && { echo "--- standard error"; cat "$demo/tavrix.err"; }
echo "--- RK7 requests seen by the simulator"
grep -v -E '^(port|fingerprint)=' "$demo/rk7-sim.out" || true
