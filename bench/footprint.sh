#!/usr/bin/env bash
# Footprint of the service as it runs on a server: started against a loopback
# HTTPS receiver (a throwaway CA, which the agent finds through SSL_CERT_DIR
# while it trusts the system's store as usual) at a 5 s sample interval, it
# is sampled once a minute for VmRSS, RssAnon, Pss and the CPU time per tick
# in that minute. At the end it prints the slope of the last half of the
# window (a steady level shows as about 0 kB/min), the resident memory by
# mapping and the shared objects the process maps, and the same memory
# figures for monit and collectd, run beside it over the same window, when
# they are installed.
#
#   bench/footprint.sh [--minutes M] [--processes N] [--web-root-files F] [BINARY...]
#
# Several binaries run side by side, each with its own state directory, over
# the same window on the same host: the fair way to compare two builds.
# --processes tops the host up to about N processes with sleeping children;
# --web-root-files gives the agent a web root of F files (its walk runs on the
# first tick, then every minute).
set -euo pipefail
cd "$(dirname "$0")/.."

minutes=10
processes=0
web_files=0
binaries=()
while [ $# -gt 0 ]; do
  case "$1" in
    --minutes) minutes=$2; shift 2 ;;
    --processes) processes=$2; shift 2 ;;
    --web-root-files) web_files=$2; shift 2 ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) binaries+=("$1"); shift ;;
  esac
done
[ "${#binaries[@]}" -gt 0 ] || binaries=(build/kestrelmoor-agent)
for binary in "${binaries[@]}"; do
  [ -x "$binary" ] || { echo "no program at $binary (bash scripts/build first)" >&2; exit 2; }
done

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  [ -n "${sleepers:-}" ] && pkill -P "$sleepers" 2>/dev/null; kill "${sleepers:-}" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A CA and a certificate for 127.0.0.1 signed by it.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=footprint-ca \
  -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1 \
  -keyout "$work/server.key" -out "$work/server.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\n' >"$work/san"
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial -days 2 \
  -extfile "$work/san" -out "$work/server.pem" 2>/dev/null

python3 tests/receiver.py --port-file "$work/port" --log /dev/null --script 200 \
  --tls "$work/server.pem" "$work/server.key" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
[ -s "$work/port" ] || { echo "the receiver did not start" >&2; exit 1; }

if [ "$processes" -gt 0 ]; then
  have=$(ls -d /proc/[0-9]* | wc -l)
  # One parent for all sleepers, so that they go with it.
  bash -c 'for _ in $(seq "$1"); do sleep 100000 & done; wait' sh $((processes > have ? processes - have : 0)) &
  sleepers=$!
  sleep 2
fi
web_config=
if [ "$web_files" -gt 0 ]; then
  for i in $(seq 0 $((web_files - 1))); do
    d="$work/www/site$((i / 2000))/dir$((i / 100 % 20))"
    [ -d "$d" ] || mkdir -p "$d"
    : >"$d/file$i.php"
  done
  web_config="web_roots: [$work/www]
web_root_interval: 1m
web_root_max_files: $web_files"
fi

# The agents trust what a server's agent trusts, the system's bundle and
# directory, and find the test CA in a directory of their own (SSL_CERT_DIR),
# so the bundle costs what it costs on a real host.
mkdir "$work/certs"
ln -s "$work/ca.pem" "$work/certs/$(openssl x509 -hash -noout -in "$work/ca.pem").0"
agents=()
labels=()
for i in "${!binaries[@]}"; do
  cat >"$work/agent$i.yaml" <<CONF
token: footprint
url: https://127.0.0.1:$(cat "$work/port")
state_dir: $work/state$i
sample_interval: 5s
heartbeat_interval: 30s
rollup_interval: 60s
$web_config
CONF
  env -u SSL_CERT_FILE SSL_CERT_DIR="$work/certs" "${binaries[$i]}" run --config "$work/agent$i.yaml" 2>"$work/err$i" &
  agents+=($!)
  pids+=($!)
  labels+=("$i:$(basename "${binaries[$i]}")")
done

# Peers started beside it with their smallest useful configuration.
declare -A peer_pid
if command -v monit >/dev/null; then
  printf 'set daemon 10\nset logfile %s/monit.log\nset pidfile %s/monit.pid\nset idfile %s/monit.id\nset statefile %s/monit.state\n' \
    "$work" "$work" "$work" "$work" >"$work/monitrc"
  chmod 0600 "$work/monitrc"
  monit -I -c "$work/monitrc" >/dev/null 2>&1 &
  peer_pid[monit]=$!
  pids+=("${peer_pid[monit]}")
fi
if command -v collectd >/dev/null && [ -f /etc/collectd/collectd.conf ]; then
  collectd -f -C /etc/collectd/collectd.conf -P "$work/collectd.pid" >/dev/null 2>&1 &
  peer_pid[collectd]=$!
  pids+=("${peer_pid[collectd]}")
fi

# memory PID: "VmRSS RssAnon Pss" in kB.
memory() {
  local rss anon pss
  read -r rss anon < <(awk '/^VmRSS/{r=$2} /^RssAnon/{a=$2} END{print r, a}' "/proc/$1/status")
  pss=$(awk '/^Pss:/{print $2}' "/proc/$1/smaps_rollup")
  echo "$rss $anon $pss"
}
# The shared objects a process maps, one name each.
shared_objects() { awk '$6 ~ /\.so/ {print $6}' "/proc/$1/maps" | sort -u; }

clk=$(getconf CLK_TCK)
ticks_per_minute=12
echo "processes on the host: $(ls -d /proc/[0-9]* | wc -l); web-root files: $web_files"
printf '%-6s %-24s %10s %11s %8s %15s\n' minute agent VmRSS_kB RssAnon_kB Pss_kB cpu_ms_per_tick
declare -A cpu_before samples ticks
for i in "${!agents[@]}"; do cpu_before[$i]=$(awk '{print $14 + $15}' "/proc/${agents[$i]}/stat"); done
for m in $(seq "$minutes"); do
  sleep 60
  for i in "${!agents[@]}"; do
    agent=${agents[$i]}
    kill -0 "$agent" 2>/dev/null || { echo "agent ${labels[$i]} ended:" >&2; cat "$work/err$i" >&2; exit 1; }
    read -r rss anon pss < <(memory "$agent")
    # The CPU of this minute's ticks (the first minute's also pays for the
    # start-up: the first sample, the inventory and the setuid walk).
    cpu=$(awk '{print $14 + $15}' "/proc/$agent/stat")
    per_tick=$(awk -v t="$((cpu - cpu_before[$i]))" -v c="$clk" -v n="$ticks_per_minute" 'BEGIN{printf "%.2f", t * 1000 / c / n}')
    cpu_before[$i]=$cpu
    printf '%-6s %-24s %10s %11s %8s %15s\n' "$m" "${labels[$i]}" "$rss" "$anon" "$pss" "$per_tick"
    samples[$i]+="$m $rss $anon"$'\n'
    [ "$m" -gt 1 ] && ticks[$i]+="$per_tick"$'\n'
  done
done

for i in "${!agents[@]}"; do
  agent=${agents[$i]}
  echo
  echo "== ${labels[$i]} (${binaries[$i]})"
  if [ -n "${ticks[$i]:-}" ]; then
    printf '%s' "${ticks[$i]}" | sort -n | awk '{v[NR] = $1} END {
      printf "CPU per tick after the first minute: median %.2f ms (%.2f-%.2f)\n", v[int((NR + 1) / 2)], v[1], v[NR] }'
  fi
  # The spread of the second half of the window, and the least-squares slope
  # of VmRSS over it.
  printf '%s' "${samples[$i]}" | awk -v from=$(((minutes + 1) / 2)) '
    $1 >= from { n++; sx += $1; sy += $2; sxx += $1 * $1; sxy += $1 * $2
                 if (n == 1 || $2 < rlo) rlo = $2; if ($2 > rhi) rhi = $2
                 if (n == 1 || $3 < alo) alo = $3; if ($3 > ahi) ahi = $3 }
    END { if (n > 0) printf "minutes %d-%d: VmRSS %d-%d kB, RssAnon %d-%d kB\n", from, from + n - 1, rlo, rhi, alo, ahi
          if (n > 1) printf "VmRSS slope over them: %.1f kB/min\n", (n * sxy - sx * sy) / (n * sxx - sx * sx) }'
  echo "resident kB by mapping (the largest):"
  awk '/^[0-9a-f]+-[0-9a-f]+ / { name = NF >= 6 ? $6 : "[anonymous]"; sub(".*/", "", name) }
       /^Rss:/ { rss[name] += $2 }
       END { for (n in rss) if (rss[n] > 0) printf "  %7d  %s\n", rss[n], n }' "/proc/$agent/smaps" | sort -rn | head -n 14
  objects=$(shared_objects "$agent")
  echo "shared objects mapped: $(echo "$objects" | grep -c .)"
  echo "$objects" | sed 's/^/  /'
done
echo

for peer in monit collectd; do
  if [ -n "${peer_pid[$peer]:-}" ] && kill -0 "${peer_pid[$peer]}" 2>/dev/null; then
    read -r rss anon pss < <(memory "${peer_pid[$peer]}")
    cpu=$(awk '{print $14 + $15}' "/proc/${peer_pid[$peer]}/stat")
    printf '%s: VmRSS %s kB, RssAnon %s kB, Pss %s kB, %s shared objects, %s ms CPU over the window\n' \
      "$peer" "$rss" "$anon" "$pss" "$(shared_objects "${peer_pid[$peer]}" | grep -c .)" \
      "$(awk -v t="$cpu" -v c="$clk" 'BEGIN{printf "%.0f", t * 1000 / c}')"
  else
    echo "$peer: not measured (not installed, or it ended; Debian: apt-get install $peer)"
  fi
done

for i in "${!agents[@]}"; do
  kill -TERM "${agents[$i]}"
  wait "${agents[$i]}" || true
  echo "${labels[$i]}: $(tail -n 1 "$work/err$i")"
done
