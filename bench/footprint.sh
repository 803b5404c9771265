#!/usr/bin/env bash
# Footprint of the service: runs it for MINUTES (default 10) at a 5 s sample
# interval against the loopback receiver, and prints VmRSS, RssAnon and VmHWM
# each minute with the CPU time per tick so far. With "https" as the third
# argument the receiver serves TLS with a CA made here, which the agent trusts.
#   bench/footprint.sh [MINUTES] [BINARY] [http|https]
set -euo pipefail
cd "$(dirname "$0")/.."
minutes=${1:-10}
binary=${2:-build/kestrelmoor-agent}
scheme=${3:-http}
work=$(mktemp -d)
trap 'kill $agent $receiver 2>/dev/null || true; rm -rf "$work"' EXIT

tls=()
if [ "$scheme" = https ]; then
  key=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
  openssl req -x509 "${key[@]}" -keyout "$work/ca.key" -out "$work/ca.pem" -days 2 -subj "/CN=footprint CA" 2>/dev/null
  openssl req "${key[@]}" -keyout "$work/server.key" -out "$work/server.csr" -subj "/CN=127.0.0.1" 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n' >"$work/ext"
  openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial \
    -out "$work/server.pem" -days 2 -extfile "$work/ext" 2>/dev/null
  tls=(--tls "$work/server.pem" "$work/server.key")
  export SSL_CERT_FILE=$work/ca.pem
fi
python3 tests/receiver.py --port-file "$work/port" --log /dev/null --script 200 "${tls[@]}" &
receiver=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
cat > "$work/agent.yaml" <<CONF
token: footprint
url: $scheme://127.0.0.1:$(cat "$work/port")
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
