#!/usr/bin/env bash
# Two builds of the server, in turns, on the same request: whether a change
# moved its speed, with the machine's drift spread over both. Each run starts
# the server fresh, warms it for a second, then counts requests for DURATION
# with wrk (HTTP/1.1) or h2load (HTTP/2 over TLS) and reads the server's CPU
# time from /proc. Prints figures only.
#
#   bench/compare.sh OLD_BINARY NEW_BINARY [PATH] [SERVER ARGS...]
#   ROUNDS=4 bench/compare.sh /tmp/before build/zentrik-controller-ui-server / -csrf=false
#   SERVER_CPU=1 CLIENT_CPU=0 bench/compare.sh ...   # pinned, as PIN=1 in run.sh
#   H2=1 bench/compare.sh ...   # HTTP/2 over TLS, h2load -t1 -c16 -m10 as run.sh's h2-* rows
#
# Settings (environment): ROUNDS (3), DURATION (5; seconds), CONNECTIONS (50;
# wrk only), H2 (unset: HTTP/1.1 without TLS), SERVER_CPU and CLIENT_CPU
# (unset: not pinned), BUILD_DIR (build: where the mock API is built). PATH
# defaults to "/" (also served: /asset.bin, 1 MiB, and the mock API's paths
# under /api/); requests carry the session cookie the bench's relay needs.
# Server arguments default to -csrf=false. Run as root with H2=1, the
# servers run as nobody.
set -euo pipefail

if [ $# -lt 2 ]; then
  sed -n '2,15p' "$0" >&2
  exit 2
fi
old=$1
new=$2
path=${3:-/}
shift $(($# < 3 ? $# : 3))
server_args=("$@")
[ ${#server_args[@]} -eq 0 ] && server_args=(-csrf=false)

rounds=${ROUNDS:-3}
duration=${DURATION:-5}
connections=${CONNECTIONS:-50}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
mock=$build/tools/mock-api/mock-api
for tool in wrk h2load openssl taskset; do
  command -v "$tool" > /dev/null || { echo "compare: $tool is missing (scripts/setup.sh bench)" >&2; exit 1; }
done
for binary in "$old" "$new" "$mock"; do
  [ -x "$binary" ] || { echo "compare: $binary is not an executable" >&2; exit 1; }
done

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2> /dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# Prefixes that pin a command; taskset runs it in its own process, so the
# server's process id is the one started.
server_on=()
client_on=()
[ -n "${SERVER_CPU:-}" ] && server_on=(taskset -c "$SERVER_CPU")
[ -n "${CLIENT_CPU:-}" ] && client_on=(taskset -c "$CLIENT_CPU")

mkdir -p "$work/www" "$work/tls"
cp "$root/demo/index.html" "$root/demo/app.js" "$root/demo/style.css" "$work/www/"
head -c 1048576 /dev/urandom > "$work/www/asset.bin"  # run.sh's /asset.bin
chmod -R a+rX "$work"

# HTTP/2 goes over TLS, as browsers speak it: a throwaway certificate, and the
# server as nobody when we are root (so that it does not re-execute itself
# and the process measured is the one serving).
h2=${H2:-}
scheme=http
tls_args=(-no-tls)
launcher=()
if [ -n "$h2" ]; then
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=127.0.0.1 \
    -keyout "$work/tls/key.pem" -out "$work/tls/cert.pem" 2> /dev/null
  chmod a+r "$work/tls/key.pem" "$work/tls/cert.pem"
  scheme=https
  tls_args=(-tls -cert "$work/tls/cert.pem" -key "$work/tls/key.pem")
  if [ "$(id -u)" -eq 0 ]; then launcher=(setpriv --reuid=nobody --regid=nogroup --clear-groups); fi
fi

# One load of SECONDS on URL; prints the requests answered.
load() {  # seconds url
  if [ -n "$h2" ]; then
    "${client_on[@]}" h2load -t1 -c16 -m10 -D "$1" -H 'Cookie: zk-at=bench' "$2" | awk '/^requests:/ {print $8}'
  else
    "${client_on[@]}" wrk -t1 -c"$connections" -d"$1s" -H 'Cookie: zk-at=bench' "$2" | awk '/requests in/ {print $1}'
  fi
}
"${server_on[@]}" "$mock" --listen 127.0.0.1:0 > "$work/mock.log" 2>&1 &
pids+=($!)
api=
for _ in $(seq 50); do
  api=$(grep -o '127\.0\.0\.1:[0-9]*' "$work/mock.log" | head -1 || true)
  [ -n "$api" ] && break
  sleep 0.1
done
[ -n "$api" ] || { echo "compare: the mock API did not start" >&2; exit 1; }

run() {  # run BINARY: one line of figures
  local binary=$1 port=$((20000 + RANDOM % 10000))  # below the ports the kernel hands out to outgoing connections
  "${server_on[@]}" "${launcher[@]}" "$binary" -app-log-level error -http-host 127.0.0.1 -http-port "$port" \
    -app-static-path "$work/www" -api-hosts "http://$api" "${tls_args[@]}" "${server_args[@]}" > "$work/server.log" 2>&1 &
  local pid=$!
  pids+=("$pid")
  local up=0
  for _ in $(seq 100); do
    if curl -sk -o /dev/null "$scheme://127.0.0.1:$port/"; then up=1; break; fi
    sleep 0.05
  done
  [ "$up" = 1 ] || { echo "compare: $binary did not start (see $work/server.log)" >&2; exit 1; }
  local url="$scheme://127.0.0.1:$port$path"
  load 1 "$url" > /dev/null
  local u0 s0 u1 s1
  read -r u0 s0 < <(awk '{print $14, $15}' "/proc/$pid/stat")
  local requests
  requests=$(load "$duration" "$url")
  read -r u1 s1 < <(awk '{print $14, $15}' "/proc/$pid/stat")
  kill "$pid"
  wait "$pid" 2> /dev/null || true
  local ticks
  ticks=$(getconf CLK_TCK)
  awk -v name="$binary" -v n="$requests" -v d="$duration" -v cpu=$((u1 - u0 + s1 - s0)) -v hz="$ticks" \
    'BEGIN { printf "%-50s %9.0f requests/s %7.1f µs CPU per request\n", name, n / d, cpu * 1e6 / hz / n }'
}

client="wrk -t1 -c$connections"
[ -n "$h2" ] && client="h2load -t1 -c16 -m10, HTTP/2 over TLS"
echo "$path, ${server_args[*]}; $rounds rounds of ${duration}s, $client" \
  "${SERVER_CPU:+(server on CPU $SERVER_CPU)} ${CLIENT_CPU:+(client on CPU $CLIENT_CPU)}"
for _ in $(seq "$rounds"); do
  run "$old"
  run "$new"
done
