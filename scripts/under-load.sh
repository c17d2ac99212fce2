#!/usr/bin/env bash
# Runs a command while stress-ng keeps every core busy; stops the load generator it
# started (by its process id) however the command ends, and returns the command's status.
set -uo pipefail
command -v stress-ng >/dev/null || { echo "under-load: stress-ng is not installed (make deps)"; exit 1; }
stress-ng --cpu "$(nproc)" --quiet </dev/null >/dev/null 2>&1 &
load=$!
trap 'kill "$load" 2>/dev/null; wait "$load" 2>/dev/null' EXIT
echo "under-load: stress-ng --cpu $(nproc) (pid $load)"
"$@"
