#!/usr/bin/env bash
# Runs every built fuzz target in <build>/fuzz for <seconds> each, <jobs> at a time (each
# target is single-threaded), on its own corpus in <build>/corpus/<target> and the seed
# inputs in fuzz/seeds/<target> where there are some. A target's log is <build>/<target>.log.
# A target that finds a failure has the end of its log printed; the run then fails once
# every started target is over.
#
#   scripts/run-fuzz.sh <build> <seconds> [jobs]
set -euo pipefail
cd "$(dirname "$0")/.."
build=$1 seconds=$2 jobs=${3:-2}

run_one() {
  local f=$1 name log seeds=()
  name=$(basename "$f")
  log=$build/$name.log
  mkdir -p "$build/corpus/$name"
  [ -d "fuzz/seeds/$name" ] && seeds=("fuzz/seeds/$name")
  # The XML readers get inputs long enough to nest elements far past the reader's depth
  # bound; libFuzzer would otherwise stop at the longest seed's length.
  local max_len=()
  case $name in rk7_xml_fuzz | rk7_text_fuzz) max_len=(-max_len=16384) ;; esac
  if ! "$f" -use_value_profile=1 -max_total_time="$seconds" -rss_limit_mb=2048 \
      -timeout=10 -print_final_stats=1 "${max_len[@]}" "$build/corpus/$name" "${seeds[@]}" \
      >"$log" 2>&1; then
    # One write, so reports of targets ending together do not interleave.
    printf '%s\n%s\n' "$(tail -n 60 "$log")" "$name found a failure (see $log)"
    return 1
  fi
  printf '%s:\n%s\n' "$name" "$(tail -n 6 "$log")"
}

failed=0
running=0
for f in "$build"/fuzz/*_fuzz; do
  [ -x "$f" ] || continue
  if [ "$running" -ge "$jobs" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
  echo "fuzzing $(basename "$f") for ${seconds}s"
  run_one "$f" &
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done
exit "$failed"
