#!/usr/bin/env bash
# Runs every built fuzz target for a bounded time on a copy of its seed corpus.
set -euo pipefail
build=${1:?build dir}
secs=${FUZZ_SECONDS:-15}
here=$(cd "$(dirname "$0")" && pwd)
status=0
shopt -s nullglob
for corpus in "$here"/corpus/*/; do
  name=$(basename "$corpus")
  bin=$(find "$build/fuzz" -type f -name "$name" -perm -u+x | head -n 1)
  [ -n "$bin" ] || { echo "fuzz: no binary for $name"; status=1; continue; }
  work=$(mktemp -d)
  cp -r "$corpus". "$work"/
  echo "fuzz: $name for ${secs}s"
  if ! "$bin" -max_total_time="$secs" -rss_limit_mb=2048 -timeout=10 -print_final_stats=0 \
       -artifact_prefix="$build/fuzz-$name-" "$work" >"$build/fuzz-$name.log" 2>&1; then
    echo "fuzz: $name FAILED, see $build/fuzz-$name.log"; tail -40 "$build/fuzz-$name.log"; status=1
  fi
  rm -rf "$work"
done
exit $status
