#!/usr/bin/env bash
# The cost of each HTTPS stack the agent could use: builds bench/https_post.cc
# once per stack, has each do one POST to a loopback TLS receiver
# (tests/receiver.py with a CA made here) and idle, and prints VmRSS, RssAnon,
# Pss, the shared objects mapped and the lines of code behind the client.
# Stacks whose headers are missing are skipped with the package to install:
#   libcurl      libcurl4-openssl-dev (the client of revision $CURL_REV)
#   cpp-httplib  libcpp-httplib-dev (Debian builds it as a shared library,
#                with OpenSSL, zlib and brotli)
# Usage: bench/https_stacks.sh [CURL_REV]   (default: the last revision
# whose agent/http.cc is the libcurl one)
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d)
receiver=""
trap '[ -n "$receiver" ] && kill "$receiver" 2>/dev/null; rm -rf "$work"' EXIT

# The newest revision that changed how often agent/http.cc calls libcurl is
# the one that dropped it; its parent still has the libcurl client.
curl_rev=${1:-$(git log -n 1 --format=%h -S curl_easy_perform -- agent/http.cc 2>/dev/null || true)}
[ $# -eq 0 ] && [ -n "$curl_rev" ] && curl_rev="$curl_rev^"

# A test CA and a server certificate for 127.0.0.1, as the tests make them.
key=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
openssl req -x509 "${key[@]}" -keyout "$work/ca.key" -out "$work/ca.pem" -days 2 -subj "/CN=bench CA" 2>/dev/null
openssl req "${key[@]}" -keyout "$work/server.key" -out "$work/server.csr" -subj "/CN=127.0.0.1" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n' >"$work/ext"
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial \
  -out "$work/server.pem" -days 2 -extfile "$work/ext" 2>/dev/null
# The same CA as a hashed directory, for the runs that keep the system bundle.
mkdir "$work/certs"
ln -s "$work/ca.pem" "$work/certs/$(openssl x509 -hash -noout -in "$work/ca.pem").0"

python3 tests/receiver.py --port-file "$work/port" --log /dev/null --script 200 \
  --tls "$work/server.pem" "$work/server.key" &
receiver=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
url="https://127.0.0.1:$(cat "$work/port")/api/agent/v1/report"

cxx=(g++ -std=c++23 -O2 -Iagent)
common=(agent/clock.cc agent/error.cc agent/text.cc agent/codec.cc)
own_sources=(agent/http.cc agent/http_answer.cc agent/http_connection.cc agent/http_tls_context.cc agent/http_tunnel.cc
  agent/http_url.cc agent/http_tls_library.cc)
own_headers=(agent/http.h agent/http_answer.h agent/http_connection.h agent/http_tls_context.h agent/http_tunnel.h
  agent/http_url.h)

build() {  # name, then compiler arguments
  local name=$1
  shift
  # A stack that fails to build is left out of the table, not the end of it.
  "${cxx[@]}" -o "$work/$name" "$@" 2>"$work/$name.err" || echo "$name: build failed: $(head -n 3 "$work/$name.err")" >&2
}

run() {  # name, label, env assignments...
  local name=$1 label=$2
  shift 2
  [ -x "$work/$name" ] || return 0
  env "$@" "$work/$name" "$url" >"$work/$name.out" &
  local pid=$!
  for _ in $(seq 200); do [ -s "$work/$name.out" ] && break; sleep 0.05; done
  sleep 0.3
  local answer rss anon pss objects names
  answer=$(cat "$work/$name.out")
  rss=$(awk '/^VmRSS/{print $2}' "/proc/$pid/status")
  anon=$(awk '/^RssAnon/{print $2}' "/proc/$pid/status")
  pss=$(awk '/^Pss:/{print $2}' "/proc/$pid/smaps_rollup")
  names=$(awk '$6 ~ /\.so/ {n=$6; sub(".*/", "", n); print n}' "/proc/$pid/maps" | sort -u)
  objects=$(echo "$names" | grep -c . || true)
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  printf '%-34s %8s %8s %8s %8s  %s\n' "$label" "$rss" "$anon" "$pss" "$objects" "${answer% }"
  echo "$names" | tr '\n' ' ' | fold -s -w 110 | sed 's/^/    /' >>"$work/objects"
  echo >>"$work/objects"
}

printf '%-34s %8s %8s %8s %8s  %s\n' stack VmRSS_kB RssAnon Pss_kB objects answer
build none -DSTACK_NONE bench/https_post.cc
build none_ssl -DSTACK_NONE bench/https_post.cc -Wl,--no-as-needed -lssl -lcrypto
build own bench/https_post.cc "${own_sources[@]}" "${common[@]}" -lcrypto
if [ -n "$curl_rev" ] && [ -e /usr/include/x86_64-linux-gnu/curl/curl.h ]; then
  git show "$curl_rev:agent/http.cc" >"$work/http_curl.cc"
  build curl bench/https_post.cc "$work/http_curl.cc" "${common[@]}" -lcurl
else
  echo "libcurl: skipped (install libcurl4-openssl-dev; needs a revision with the libcurl client)"
fi
if [ -e /usr/include/httplib.h ]; then
  # shellcheck disable=SC2046  # the flags are words
  build httplib -DSTACK_HTTPLIB bench/https_post.cc $(pkg-config --cflags --libs cpp-httplib)
else
  echo "cpp-httplib: skipped (install libcpp-httplib-dev)"
fi

run none "no HTTPS (floor)" SSL_CERT_FILE="$work/ca.pem"
run none_ssl "no HTTPS, libssl linked" SSL_CERT_FILE="$work/ca.pem"
run own "own, on libssl" SSL_CERT_FILE="$work/ca.pem"
run own "own, system store (bundle unread)" -u SSL_CERT_FILE SSL_CERT_DIR="$work/certs"
run curl "libcurl 7.88 (OpenSSL)" SSL_CERT_FILE="$work/ca.pem"
run curl "libcurl, system bundle loaded" -u SSL_CERT_FILE SSL_CERT_DIR="$work/certs"
run httplib "cpp-httplib 0.11" SSL_CERT_FILE="$work/ca.pem"

echo
echo "lines of code behind the client (without tests):"
printf '  own:         %s\n' "$(cat "${own_headers[@]}" "${own_sources[@]}" | wc -l)"
[ -n "$curl_rev" ] && printf '  libcurl:     %s (wrapper; libcurl itself is maintained upstream)\n' \
  "$(git show "$curl_rev:agent/http.cc" | cat - agent/http.h | wc -l)"
[ -e /usr/include/httplib.h ] && printf '  cpp-httplib: %s (the header; the code is in libcpp-httplib.so, %s bytes, maintained upstream) + a wrapper\n' \
  "$(wc -l </usr/include/httplib.h)" "$(stat -L -c %s /usr/lib/x86_64-linux-gnu/libcpp-httplib.so)"
echo
echo "shared objects mapped, in the order of the table:"
cat "$work/objects"
