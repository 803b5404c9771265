#!/usr/bin/env bash
# Footprint of the service: runs it for MINUTES (default 10) at a 5 s sample
# interval against the loopback receiver, and prints VmRSS, RssAnon and VmHWM
# each minute with the CPU time per tick so far.
set -euo pipefail
cd "$(dirname "$0")/.."
minutes=${1:-10}
binary=${2:-build/kestrelmoor-agent}
work=$(mktemp -d)
trap 'kill $agent $receiver 2>/dev/null || true; rm -rf "$work"' EXIT

python3 tests/receiver.py --port-file "$work/port" --log /dev/null --script 200 &
receiver=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
cat > "$work/agent.yaml" <<CONF
token: footprint
url: http://127.0.0.1:$(cat "$work/port")
state_dir: $work/state
sample_interval: 5s
heartbeat_interval: 30s
rollup_interval: 60s
CONF
"$binary" run --config "$work/agent.yaml" 2>"$work/err" &
agent=$!
ticks_per_minute=12
clk=$(getconf CLK_TCK)
printf '%-6s %10s %10s %10s %14s\n' minute VmRSS_kB RssAnon_kB VmHWM_kB cpu_ms_per_tick
for m in $(seq "$minutes"); do
  sleep 60
  read -r rss anon hwm < <(awk '/^VmRSS/{r=$2} /^RssAnon/{a=$2} /^VmHWM/{h=$2} END{print r, a, h}' "/proc/$agent/status")
  ticks=$(awk '{print $14 + $15}' "/proc/$agent/stat")
  per_tick=$(awk -v t="$ticks" -v c="$clk" -v n="$((m * ticks_per_minute))" 'BEGIN{printf "%.2f", t * 1000 / c / n}')
  printf '%-6s %10s %10s %10s %14s\n' "$m" "$rss" "$anon" "$hwm" "$per_tick"
done
kill -TERM "$agent"; wait "$agent" || true
tail -n 1 "$work/err"
