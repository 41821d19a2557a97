#!/usr/bin/env bash
# Holds the server against nginx doing the same job, side by side on loopback.
# Each workload runs RUNS times, alternately against nginx and against our
# server (nginx first), with the same wrk settings; the table shows the median
# of the runs. Prints figures only: nothing here passes or fails on speed.
#
#   bench/run.sh                      # everything, about 6 minutes
#   DURATION=5s RUNS=1 bench/run.sh   # a quick look
#
# Settings (environment): DURATION (10s), CONNECTIONS (50), RUNS (3),
# IDLE (2000; 0 skips the idle-connections workload), PIN (0 or 1, see below),
# BUILD_DIR (build: the release preset's directory).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

duration=${DURATION:-10s}
connections=${CONNECTIONS:-50}
runs=${RUNS:-3}
idle=${IDLE:-2000}
pin=${PIN:-0}
build_dir=${BUILD_DIR:-build}

# Placement on a 2-core machine. wrk always uses one thread.
# PIN=0: nothing pinned; nginx has 2 workers, our server its usual one thread
#        per core (2), and both share the two cores with wrk.
# PIN=1: wrk on CPU 0, the servers (and the mock API) on CPU 1; nginx has
#        1 worker, our server still starts one thread per core (2), both on CPU 1.
if [ "$pin" = 1 ]; then
  nginx_workers=1
  on_server=(taskset -c 1)
  on_client=(taskset -c 0)
else
  nginx_workers=2
  on_server=()
  on_client=()
fi

scripts/setup.sh bench
if [ "$build_dir" = build ]; then
  cmake --preset release >/dev/null
else
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build_dir" --target zentrik-controller-ui-server mock-api -j1
server_bin=$root/$build_dir/zentrik-controller-ui-server
mock_bin=$root/$build_dir/tools/mock-api/mock-api

# Every connection is a descriptor: the idle workload needs thousands.
ulimit -n "$(ulimit -Hn)"

work=$(mktemp -d /tmp/zk-bench.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# --- the files both servers serve -------------------------------------------
mkdir -p "$work/www" "$work/nginx"
cp demo/index.html demo/app.js demo/style.css "$work/www/"
head -c 1048576 /dev/urandom >"$work/www/asset.bin"

# A port below the range the kernel hands out to outgoing connections (wrk's,
# the idle ones, the upstream ones), and used by no socket now.
free_port() {
  local low port
  read -r low _ </proc/sys/net/ipv4/ip_local_port_range
  while :; do
    port=$((10000 + RANDOM % (low - 10000)))
    if ! ss -Htan "sport = :$port" | grep -q .; then echo "$port"; return; fi
  done
}

# The process that listens on a port: the server itself, whatever started it.
listener() {
  ss -Hltnp "sport = :$1" | grep -o 'pid=[0-9]*' | head -n 1 | cut -d= -f2
}

wait_for_port() {  # port pid
  for _ in $(seq 100); do
    if curl -s -o /dev/null "http://127.0.0.1:$1/"; then return 0; fi
    kill -0 "$2" 2>/dev/null || { echo "bench: server on port $1 did not start" >&2; exit 1; }
    sleep 0.1
  done
  echo "bench: nothing listens on port $1" >&2
  exit 1
}

# --- the mock API, upstream of both -----------------------------------------
"${on_server[@]}" "$mock_bin" --listen 127.0.0.1:0 >"$work/mock.out" &
pids+=("$!")
for _ in $(seq 50); do grep -q '^listening on' "$work/mock.out" && break; sleep 0.1; done
api=$(sed -n 's/^listening on //p' "$work/mock.out")
[ -n "$api" ] || { echo "bench: the mock API did not start" >&2; exit 1; }
pids+=("$(listener "${api##*:}")")

# --- nginx: the same files and headers, a keep-alive upstream to the mock ---
csp="default-src 'self'; font-src 'self' data:; script-src 'self' 'unsafe-eval'; connect-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline';base-uri 'self';form-action 'self'"
write_nginx_conf() {  # port
  local user_line=""
  if [ "$(id -u)" -eq 0 ]; then user_line="user root root;"; fi  # workers run as the caller
  cat >"$work/nginx/nginx.conf" <<EOF
$user_line
daemon off;
worker_processes $nginx_workers;
worker_rlimit_nofile 65536;
pid $work/nginx/nginx.pid;
lock_file $work/nginx/nginx.lock;
error_log $work/nginx/error.log warn;
events { worker_connections 16384; }
http {
  include /etc/nginx/mime.types;
  access_log off;
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  keepalive_requests 1000000;
  keepalive_timeout 75s;
  open_file_cache max=1000 inactive=60s;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  upstream mock_api {
    server $api;
    keepalive 64;
  }
  server {
    listen 127.0.0.1:$1 backlog=4096;
    root $work/www;
    index index.html;
    # The headers our server adds to every answer, so both send as much (a
    # location's add_header replaces the server's: hence the repeats).
    add_header Content-Security-Policy "$csp" always;
    add_header X-Frame-Options DENY always;
    location = /index.html { add_header Cache-Control no-store; add_header Content-Security-Policy "$csp" always; add_header X-Frame-Options DENY always; }
    location / { add_header Cache-Control "public, max-age=604800"; add_header Content-Security-Policy "$csp" always; add_header X-Frame-Options DENY always; }
    location /api/ {
      proxy_pass http://mock_api;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Authorization "bearer \$cookie_zk_at";
      proxy_set_header X-Forwarded-For \$remote_addr;
      proxy_set_header Cookie "";
    }
  }
}
EOF
}

start_nginx() {  # sets nginx_port, nginx_pid
  nginx_port=$(free_port)
  write_nginx_conf "$nginx_port"
  "${on_server[@]}" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
  pids+=("$!")
  wait_for_port "$nginx_port" "$!"
  nginx_pid=$(cat "$work/nginx/nginx.pid")  # the master; its workers are its children
  pids+=("$nginx_pid")
}

start_ours() {  # extra options...; sets ours_port, ours_pid
  ours_port=$(free_port)
  "${on_server[@]}" "$server_bin" -no-tls -app-log-level error \
    -http-host 127.0.0.1 -http-port "$ours_port" \
    -app-static-path "$work/www" -api-hosts "http://$api" "$@" >"$work/ours.log" 2>&1 &
  pids+=("$!")
  wait_for_port "$ours_port" "$!"
  ours_pid=$(listener "$ours_port")
  pids+=("$ours_pid")
}

stop() {  # pid
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
  while kill -0 "$1" 2>/dev/null; do sleep 0.1; done  # not our child when a launcher started it
}

# A process and its children (nginx's workers): summed peak RSS in KiB, and
# CPU time used so far in clock ticks.
family() { echo "$1" $(pgrep -P "$1" || true); }
peak_rss_kib() {
  local total=0 pid
  for pid in $(family "$1"); do
    total=$((total + $(awk '/^VmHWM:/ {print $2}' "/proc/$pid/status")))
  done
  echo "$total"
}
cpu_ticks() {
  local total=0 pid
  for pid in $(family "$1"); do
    total=$((total + $(awk '{print $14 + $15}' "/proc/$pid/stat")))
  done
  echo "$total"
}

# Opens $2 connections to port $1, sends one keep-alive request on each (the
# answer is left unread) and holds them until killed.
hold_idle() {
  local fd
  for ((i = 0; i < $2; i++)); do
    exec {fd}<>"/dev/tcp/127.0.0.1/$1"
    printf 'GET / HTTP/1.1\r\nHost: bench\r\n\r\n' >&"$fd"
  done
  echo ready >"$work/idle.ready"
  while :; do sleep 1; done
}

answer() {  # port path
  curl -s -o /dev/null -w '%{http_code}, %{size_header} + %{size_download}' -H 'Cookie: zk-at=bench' "http://127.0.0.1:$1$2"
}

established_to() {  # port
  ss -Htn state established "( dport = :$1 )" | wc -l
}

# One wrk run; appends "rps p50_ms p99_ms cpu_us_per_request" to $work/<label>.runs.
measure() {  # label pid port path [idle]
  local label=$1 pid=$2 port=$3 path=$4 idle_count=${5:-0} holder="" held=""
  if [ "$idle_count" -gt 0 ]; then
    rm -f "$work/idle.ready"
    hold_idle "$port" "$idle_count" &
    holder=$!
    for _ in $(seq 300); do [ -e "$work/idle.ready" ] && break; sleep 0.1; done
    held=" idle=$(established_to "$port")"
  fi
  local before after out
  before=$(cpu_ticks "$pid")
  out=$("${on_client[@]}" wrk -t1 -c"$connections" -d"$duration" --latency \
    -H 'Cookie: zk-at=bench' "http://127.0.0.1:$port$path")
  after=$(cpu_ticks "$pid")
  if [ -n "$holder" ]; then stop "$holder"; fi
  echo "$out" >>"$work/wrk.log"
  echo "$out" | awk -v label="$label" -v held="$held" -v ticks=$((after - before)) -v hz="$(getconf CLK_TCK)" '
    function ms(v) {
      if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0
      if (v ~ /m$/) return v * 60000; return v * 1000   # "s"
    }
    $1 == "50%" { p50 = ms($2) }
    $1 == "99%" { p99 = ms($2) }
    /^Requests\/sec:/ { rps = $2 }
    / requests in / { n = $1 }
    /Non-2xx or 3xx responses:/ { bad = $NF }
    /Socket errors:/ { errors = $0 }
    END {
      cpu = n > 0 ? ticks * 1e6 / hz / n : 0
      printf "  %-6s %10.0f req/s  p50 %7.3f ms  p99 %7.3f ms  %6.1f us CPU/req%s", label, rps, p50, p99, cpu, held > "/dev/stderr"
      if (bad) printf "  NON-2XX: %s", bad > "/dev/stderr"
      if (errors) printf "  %s", errors > "/dev/stderr"
      printf "\n" > "/dev/stderr"
      print rps, p50, p99, cpu
    }' >>"$work/$label.runs"
}

median() {  # column file
  awk -v c="$1" '{ print $c }' "$2" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

table="$work/table"
: >"$table"

# One workload: both servers fresh, RUNS alternating rounds, then the medians
# and the peak RSS of each server over the workload.
workload() {  # name path ours-options...
  local name=$1 path=$2 idle_count=0
  shift 2
  if [ "$name" = idle ]; then idle_count=$idle; fi
  echo "== $name: GET $path, $connections connections, $duration, $runs runs" >&2
  rm -f "$work/nginx.runs" "$work/ours.runs"
  start_nginx
  start_ours "$@"
  echo "  nginx: $(pgrep -c -P "$nginx_pid") workers; our server: $(awk '/^Threads:/ {print $2}' "/proc/$ours_pid/status") threads (the main thread, which only waits, and one per core)" >&2
  echo "  answers (status, header + body bytes): nginx $(answer "$nginx_port" "$path"), ours $(answer "$ours_port" "$path")" >&2
  for ((run = 1; run <= runs; run++)); do
    measure nginx "$nginx_pid" "$nginx_port" "$path" "$idle_count"
    measure ours "$ours_pid" "$ours_port" "$path" "$idle_count"
  done
  local nginx_rss ours_rss
  nginx_rss=$(peak_rss_kib "$nginx_pid")
  ours_rss=$(peak_rss_kib "$ours_pid")
  stop "$ours_pid"
  stop "$nginx_pid"
  echo "$name $(median 1 "$work/nginx.runs") $(median 1 "$work/ours.runs")" \
    "$(median 2 "$work/nginx.runs") $(median 2 "$work/ours.runs")" \
    "$(median 3 "$work/nginx.runs") $(median 3 "$work/ours.runs")" \
    "$(median 4 "$work/nginx.runs") $(median 4 "$work/ours.runs")" \
    "$nginx_rss $ours_rss" >>"$table"
  uptime >&2
}

echo "machine: $(nproc) cores; $(uname -sr); $(nginx -v 2>&1); wrk -t1; PIN=$pin (nginx workers: $nginx_workers, our server: one thread per core)" >&2
uptime >&2
workload small / -csrf=false
workload asset /asset.bin -csrf=false
workload relay /api/v1/echo/bench -csrf=false
if [ "$idle" -gt 0 ]; then workload idle / -csrf=false; fi
workload small-csrf / -csrf=true

echo
echo "Medians of $runs runs; wrk -t1 -c$connections -d$duration; ratio = ours / nginx; RSS = peak (VmHWM), nginx master + workers summed"
awk '
  BEGIN {
    printf "%-11s %11s %11s %6s | %9s %9s | %9s %9s | %8s %8s | %8s %8s\n", "workload", "nginx r/s", "ours r/s", "ratio",
      "nginx p50", "ours p50", "nginx p99", "ours p99", "nginx us", "ours us", "nginx MB", "ours MB"
  }
  {
    printf "%-11s %11.0f %11.0f %6.2f | %7.3fms %7.3fms | %7.3fms %7.3fms | %8.1f %8.1f | %8.1f %8.1f\n",
      $1, $2, $3, ($2 > 0 ? $3 / $2 : 0), $4, $5, $6, $7, $8, $9, $10 / 1024, $11 / 1024
  }' "$table"
echo "(us = server CPU time per request, user + system; small-csrf: our server with CSRF on, as deployed, nginx unchanged)"
