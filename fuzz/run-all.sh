#!/usr/bin/env bash
# Runs every built fuzz target for a bounded time each on a copy of its seed corpus,
# at most JOBS (default: the number of cores) at a time.
set -uo pipefail
build=${1:?build dir}
secs=${FUZZ_SECONDS:-15}
jobs=${JOBS:-$(nproc)}
here=$(cd "$(dirname "$0")" && pwd)
shopt -s nullglob

run_one() {
  local name=$1 corpus=$2 bin work rc
  bin=$(find "$build/fuzz" -type f -name "$name" -perm -u+x | head -n 1)
  if [ -z "$bin" ]; then echo "fuzz: no binary for $name"; return 1; fi
  work=$(mktemp -d)
  cp -r "$corpus". "$work"/
  "$bin" -max_total_time="$secs" -rss_limit_mb=2048 -timeout=10 -print_final_stats=0 \
      -artifact_prefix="$build/fuzz-$name-" "$work" >"$build/fuzz-$name.log" 2>&1
  rc=$?
  rm -rf "$work"
  if [ $rc -ne 0 ]; then
    echo "fuzz: $name FAILED, see $build/fuzz-$name.log"; tail -40 "$build/fuzz-$name.log"; return 1
  fi
  echo "fuzz: $name ok (${secs}s)"
}

status=0
running=0
for corpus in "$here"/corpus/*/; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || status=1
    running=$((running - 1))
  fi
  run_one "$(basename "$corpus")" "$corpus" &
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
  wait -n || status=1
  running=$((running - 1))
done
exit $status
