#!/usr/bin/env bash
# Memory of the dry run: VmRSS and RssAnon (private memory) as last seen before
# it exits, polled from /proc every 20 ms.
set -euo pipefail
cd "$(dirname "$0")/.."
binary=${1:-build/kestrelmoor-agent}
"$binary" check --config /nonexistent >/dev/null 2>&1 &
pid=$!
last=""
while kill -0 "$pid" 2>/dev/null; do
  snapshot=$(grep -E '^(VmRSS|RssAnon|VmHWM):' "/proc/$pid/status" 2>/dev/null | tr -s ' \t' ' ' | tr '\n' ' ') || true
  [ -n "$snapshot" ] && last=$snapshot
  sleep 0.02
done
wait "$pid" || true
echo "check at its end: $last"
