#!/bin/sh
# Runs the setuid scan and find over the same roots alternately, so that both
# see the same load on a shared machine, and prints the median wall times in
# milliseconds and their ratio. Usage: bench/setuid_vs_find.sh BUILD_DIR [ROUNDS]
set -eu
bin="${1:?build directory with scan_bench}/scan_bench"
rounds="${2:-7}"
scan=""
find=""
i=0
while [ "$i" -lt "$rounds" ]; do
  for which in ScanSetuid FindSetuid; do
    ms=$("$bin" --benchmark_filter="BM_$which" --benchmark_format=csv 2>/dev/null |
      awk -F, '/^"BM_/ { print $3 }')
    if [ "$which" = ScanSetuid ]; then scan="$scan $ms"; else find="$find $ms"; fi
  done
  i=$((i + 1))
done
median() { printf '%s\n' $1 | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
s=$(median "$scan")
f=$(median "$find")
echo "scan ms:$scan"
echo "find ms:$find"
echo "median scan $s ms, find $f ms, scan/find $(awk -v s="$s" -v f="$f" 'BEGIN { printf "%.2f", s / f }')"
"$bin" --benchmark_filter=BM_ScanSetuid 2>/dev/null | grep BM_ || true
