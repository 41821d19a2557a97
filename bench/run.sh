#!/usr/bin/env bash
# Holds the server against nginx and h2o doing the same job, side by side on
# loopback. Each workload starts the three servers fresh and runs RUNS rounds;
# in each round every server is measured once, with the same client settings,
# the order turning from round to round. The table shows the median of the
# rounds. Prints figures only: nothing here passes or fails on speed.
#
#   bench/run.sh                        # everything: about 18 minutes plus the build
#   DURATION=3s RUNS=1 bench/run.sh     # a quick look, about 5 minutes
#   PIN=1 bench/run.sh                  # clients on CPU 0, servers on CPU 1
#   CALLGRIND=1 bench/run.sh            # instructions per request under callgrind instead (24 min)
#   bench/run.sh >table.md              # the markdown table alone on standard output
#
# Settings (environment): DURATION (6s; whole seconds), CONNECTIONS (50),
# RUNS (3), IDLE (10000; 0 skips the idle-connections workload), PIN (0 or 1,
# see below), ONLY (a space-separated list of workload names to run), BUILD_DIR
# (build: the release preset's directory), CALLGRIND (0 or 1), CG_REQUESTS
# (20000), CG_WARMUP (2000). Progress goes to standard error, the tables to
# standard output.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

duration=${DURATION:-6s}
connections=${CONNECTIONS:-50}
runs=${RUNS:-3}
idle=${IDLE:-10000}
pin=${PIN:-0}
only=${ONLY:-}
build_dir=${BUILD_DIR:-build}
callgrind=${CALLGRIND:-0}
cg_requests=${CG_REQUESTS:-20000}
cg_warmup=${CG_WARMUP:-2000}

seconds=${duration%s}
if ! [[ "$seconds" =~ ^[1-9][0-9]*$ ]]; then
  echo "bench: DURATION must be whole seconds, e.g. 6s (got \"$duration\")" >&2
  exit 2
fi
duration=${seconds}s

# Placement on a 2-core machine. The clients (wrk, h2load, openssl s_time)
# always use one thread.
# PIN=0: nothing pinned; nginx has 2 workers, h2o 2 threads, our server its
#        usual one thread per core (2); all share the two cores with the client.
# PIN=1: the client on CPU 0, the servers (and the mock API) on CPU 1; nginx has
#        1 worker, h2o 1 thread, our server still one thread per core (2).
if [ "$pin" = 1 ]; then
  workers=1
  on_server=(taskset -c 1)
  on_client=(taskset -c 0)
else
  workers=2
  on_server=()
  on_client=()
fi

scripts/setup.sh bench
tools=(nginx h2o wrk h2load openssl curl ss taskset pgrep gzip brotli awk)
if [ "$callgrind" = 1 ]; then tools+=(valgrind callgrind_control); fi
for tool in "${tools[@]}"; do
  if ! command -v "$tool" >/dev/null; then
    echo "bench: $tool is missing (scripts/setup.sh bench installs it)" >&2
    exit 1
  fi
done
brotli_module=/usr/lib/nginx/modules/ngx_http_brotli_static_module.so
[ -e "$brotli_module" ] || { echo "bench: $brotli_module is missing (scripts/setup.sh bench installs it)" >&2; exit 1; }

if [ "$build_dir" = build ]; then
  cmake --preset release >/dev/null
else
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build_dir" --target zentrik-controller-ui-server mock-api -j1 >&2
server_bin=$root/$build_dir/zentrik-controller-ui-server
mock_bin=$root/$build_dir/tools/mock-api/mock-api

# Every connection is a descriptor: the idle workload needs thousands.
ulimit -n "$(ulimit -Hn)"
if [ "$idle" -gt 0 ] && [ "$(ulimit -n)" -lt $((idle + 1000)) ]; then
  echo "bench: IDLE=$idle needs more descriptors than the limit allows ($(ulimit -n))" >&2
  exit 1
fi

work=$(mktemp -d /tmp/zk-bench.XXXXXX)
# Started as root, our server serves TLS from an unprivileged copy of itself:
# that copy must reach the files.
chmod 755 "$work"
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  for pid in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  done
  if [ "${KEEP:-0}" = 1 ]; then echo "bench: kept $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# --- what the servers serve --------------------------------------------------
mkdir -p "$work/www" "$work/nginx" "$work/h2o" "$work/tls"
cp demo/index.html demo/app.js demo/style.css "$work/www/"
head -c 1048576 /dev/urandom >"$work/www/asset.bin"
# A 300 KB JavaScript bundle that compresses like one (varied names and
# numbers, repeated shapes), with its precompressed siblings.
awk 'BEGIN {
  srand(7)
  words = "state render props update fetch value index items config route token session device status list"
  n = split(words, w, " ")
  for (i = 0; size < 307200; i++) {
    a = w[int(rand() * n) + 1]; b = w[int(rand() * n) + 1]
    line = sprintf("export function %s_%s_%d(e,t){const n=t&&t.%s;if(!n)return e.%s[%d]||null;return{...e,%s:n,%s:%d,key:\"%s-%x\"}}\n",
      a, b, i, a, b, int(rand() * 64), a, b, int(rand() * 100000), b, int(rand() * 1048576))
    printf "%s", line
    size += length(line)
  }
}' >"$work/www/bundle.js"
gzip -9 -k "$work/www/bundle.js"
brotli -q 11 -k "$work/www/bundle.js"
chmod -R a+rX "$work/www"

# A throwaway certificate for the three servers (ECDSA P-256).
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$work/tls/key.pem" -out "$work/tls/cert.pem" 2>/dev/null
chmod 644 "$work/tls/cert.pem"

# A port below the range the kernel hands out to outgoing connections (the
# clients', the idle ones, the upstream ones), and used by no socket now.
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

server_logs() {
  tail -n 5 "$work"/*.log "$work"/*/*.log >&2 2>/dev/null || true
}

wait_for_port() {  # url pid [tries of 0.1 s]
  local tries=${3:-100}
  for _ in $(seq "$tries"); do
    if curl -sk -o /dev/null "$1"; then return 0; fi
    kill -0 "$2" 2>/dev/null || { echo "bench: the server for $1 did not start" >&2; server_logs; exit 1; }
    sleep 0.1
  done
  echo "bench: nothing answers on $1" >&2
  server_logs
  exit 1
}

# --- the mock API, upstream of all three -------------------------------------
"${on_server[@]}" "$mock_bin" --listen 127.0.0.1:0 >"$work/mock.out" &
pids+=("$!")
for _ in $(seq 50); do grep -q '^listening on' "$work/mock.out" && break; sleep 0.1; done
api=$(sed -n 's/^listening on //p' "$work/mock.out")
[ -n "$api" ] || { echo "bench: the mock API did not start" >&2; exit 1; }
pids+=("$(listener "${api##*:}")")

# The headers our server adds to every answer, so that all send as much
# (no Strict-Transport-Security: ours sends it only with -hsts).
csp="default-src 'self'; font-src 'self' data:; script-src 'self' 'unsafe-eval'; connect-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline';base-uri 'self';form-action 'self'"

# --- nginx --------------------------------------------------------------------
# nginx_conf port tls(0|1) [single]: single = one process, no master (callgrind).
nginx_conf() {
  local port=$1 tls=$2 single=${3:-0} user_line="" listen_extra="" tls_lines="" sec
  if [ "$(id -u)" -eq 0 ]; then user_line="user root root;"; fi  # workers run as the caller
  sec="add_header Content-Security-Policy \"$csp\" always; add_header X-Frame-Options DENY always;"
  if [ "$tls" = 1 ]; then
    listen_extra=" ssl http2"
    # TLS 1.3 as the others speak it: this nginx offers only up to 1.2 unless told, and a
    # resumed 1.2 session skips the key exchange that a resumed 1.3 one makes.
    tls_lines="ssl_certificate $work/tls/cert.pem; ssl_certificate_key $work/tls/key.pem; ssl_protocols TLSv1.2 TLSv1.3;"
  fi
  cat <<EOF
load_module $brotli_module;
$user_line
daemon off;
$([ "$single" = 1 ] && echo "master_process off;")
worker_processes $([ "$single" = 1 ] && echo 1 || echo "$workers");
worker_rlimit_nofile $(ulimit -n);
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
    listen 127.0.0.1:$port$listen_extra backlog=4096;
    $tls_lines
    root $work/www;
    index index.html;
    gzip_vary on;
    # A location's add_header replaces the server's: hence the repeats.
    $sec
    location = /index.html { add_header Cache-Control no-store; $sec }
    location / {
      gzip_static on;
      brotli_static on;
      add_header Cache-Control "public, max-age=604800"; $sec
    }
    location /api/ {
      proxy_pass http://mock_api;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Authorization "bearer \$cookie_zk_at";
      proxy_set_header X-Forwarded-For \$remote_addr;
      proxy_set_header Cookie "";
      # As our gateway: answers of 1 KiB and more, zlib's default level.
      gzip on;
      gzip_types application/json;
      gzip_proxied any;
      gzip_comp_level 6;
      gzip_min_length 1024;
    }
  }
}
EOF
}

# --- h2o ----------------------------------------------------------------------
# h2o_conf port tls(0|1) threads
h2o_conf() {
  local port=$1 tls=$2 threads=$3
  if [ "$(id -u)" -eq 0 ]; then echo "user: root"; fi  # else h2o drops to nobody
  cat <<EOF
pid-file: $work/h2o/h2o.pid
error-log: $work/h2o/error.log
num-threads: $threads
max-connections: $(($(ulimit -n) - 100))
tcp-fastopen: 0
listen:
  host: 127.0.0.1
  port: $port
EOF
  if [ "$tls" = 1 ]; then
    cat <<EOF
  ssl:
    certificate-file: $work/tls/cert.pem
    key-file: $work/tls/key.pem
    ocsp-update-interval: 0  # no OCSP fetcher processes: nothing to staple here
EOF
  fi
  cat <<EOF
file.send-compressed: ON
proxy.emit-via-header: OFF
hosts:
  "default":
    header.add: "Content-Security-Policy: $csp"
    header.add: "X-Frame-Options: DENY"
EOF
  cat <<EOF
    paths:
      "/api/":
        proxy.reverse.url: "http://$api/api/"
        proxy.preserve-host: ON
        proxy.timeout.keepalive: 75000
        # No expression for a cookie's value without mruby: the same bytes
        # as the other two send for the bench's cookie.
        proxy.header.set: "Authorization: bearer bench"
        proxy.header.unset: "Cookie"
        compress: { gzip: 6 }  # zlib's default level, as the other two
        compress-minimum-size: 1024
      "/index.html":
        file.file: $work/www/index.html
        header.set: "Cache-Control: no-store"
      "/":
        file.dir: $work/www
        header.set: "Cache-Control: public, max-age=604800"
EOF
}

# --- starting and stopping ------------------------------------------------------
# Each start_* sets port[name] and pid[name] (the process whose family serves).
declare -A port pid scheme

start_nginx() {  # tls
  port[nginx]=$(free_port)
  scheme[nginx]=$([ "$1" = 1 ] && echo https || echo http)
  rm -f "$work/nginx/nginx.pid"
  nginx_conf "${port[nginx]}" "$1" >"$work/nginx/nginx.conf"
  "${on_server[@]}" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
  pids+=("$!")
  wait_for_port "${scheme[nginx]}://127.0.0.1:${port[nginx]}/" "$!"
  pid[nginx]=$(cat "$work/nginx/nginx.pid")  # the master; its workers are its children
  pids+=("${pid[nginx]}")
}

start_h2o() {  # tls
  port[h2o]=$(free_port)
  scheme[h2o]=$([ "$1" = 1 ] && echo https || echo http)
  h2o_conf "${port[h2o]}" "$1" "$workers" >"$work/h2o/h2o.conf"
  h2o -t -c "$work/h2o/h2o.conf" >"$work/h2o/check.log" 2>&1 || { cat "$work/h2o/check.log" >&2; exit 1; }
  "${on_server[@]}" h2o -c "$work/h2o/h2o.conf" >>"$work/h2o/out.log" 2>&1 &
  pids+=("$!")
  wait_for_port "${scheme[h2o]}://127.0.0.1:${port[h2o]}/" "$!"
  pid[h2o]=$(listener "${port[h2o]}")
  pids+=("${pid[h2o]}")
}

# Our server's options for a run: plain HTTP, or its own TLS. Started as root
# with TLS it serves from a copy of itself running as nobody.
ours_args() {  # port tls
  local args=(-app-log-level error -http-host 127.0.0.1 -http-port "$1"
    -app-static-path "$work/www" -api-hosts "http://$api")
  if [ "$2" = 1 ]; then
    args+=(-tls -cert "$work/tls/cert.pem" -key "$work/tls/key.pem")
    if [ "$(id -u)" -eq 0 ]; then args+=(-user nobody -group nogroup); fi
  else
    args+=(-no-tls)
  fi
  printf '%s\n' "${args[@]}"
}

start_ours() {  # tls extra-options...
  local tls=$1 args
  shift
  port[ours]=$(free_port)
  scheme[ours]=$([ "$tls" = 1 ] && echo https || echo http)
  mapfile -t args < <(ours_args "${port[ours]}" "$tls")
  "${on_server[@]}" "$server_bin" "${args[@]}" "$@" >>"$work/ours.log" 2>&1 &
  pids+=("$!")
  wait_for_port "${scheme[ours]}://127.0.0.1:${port[ours]}/" "$!"
  pid[ours]=$(listener "${port[ours]}")
  pids+=("${pid[ours]}")
}

stop() {  # pid
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
  for _ in $(seq 100); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.1; done  # not our child when a launcher started it
  kill -9 "$1" 2>/dev/null || true
}

# A process and its children (nginx's workers): summed peak RSS and current
# RSS in KiB, and CPU time used so far in clock ticks.
# h2o's crash handler (a perl script that waits for a crash to annotate its
# backtrace) serves nothing and is left out.
family() { echo "$1" $(pgrep -P "$1" | while read -r c; do [ "$(cat "/proc/$c/comm" 2>/dev/null)" = perl ] || echo "$c"; done); }
sum_status() {  # field pid
  local total=0 p
  for p in $(family "$2"); do
    total=$((total + $(awk -v f="$1:" '$1 == f {print $2}' "/proc/$p/status")))
  done
  echo "$total"
}
cpu_ticks() {
  local total=0 p
  for p in $(family "$1"); do
    total=$((total + $(awk '{print $14 + $15}' "/proc/$p/stat")))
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

established_to() {  # port
  ss -Htn state established "( dport = :$1 )" | wc -l
}

headers_for() {  # encoding: the request headers of a workload, one a line
  echo 'Cookie: zk-at=bench'
  if [ "$1" != - ]; then echo "Accept-Encoding: $1"; fi
}

answer() {  # name path encoding kind
  local h=() line
  [ "$4" = h1 ] && h+=(--http1.1)
  while read -r line; do h+=(-H "$line"); done < <(headers_for "$3")
  curl -sk -o /dev/null -w '%{http_code} %{http_version}, %{size_header} + %{size_download}' "${h[@]}" \
    "${scheme[$1]}://127.0.0.1:${port[$1]}$2"
}

# One measurement of one server; appends
# "rate latency cpu_us_per_unit [rss_before rss_held rss_after held]" to $work/<name>.runs.
# The rate is requests (or, for tls-*, connections) per second; latency is
# "p50/p99" in ms for wrk, "mean" in ms for h2load, "-" for s_time.
measure() {  # name kind path encoding
  local name=$1 kind=$2 path=$3 enc=$4 p=${pid[$1]} holder="" idle_extra="" before_rss=0 held_rss=0 held=0
  local url="${scheme[$1]}://127.0.0.1:${port[$1]}$path" h=() line before after out parsed
  while read -r line; do h+=(-H "$line"); done < <(headers_for "$enc")
  if [ "$kind" = idle ]; then
    before_rss=$(sum_status VmRSS "$p")
    rm -f "$work/idle.ready"
    hold_idle "${port[$name]}" "$idle" &
    holder=$!
    for _ in $(seq 600); do [ -e "$work/idle.ready" ] && break; sleep 0.1; done
    sleep 1
    held=$(established_to "${port[$name]}")
    held_rss=$(sum_status VmRSS "$p")
  fi
  before=$(cpu_ticks "$p")
  local started
  started=$(date +%s.%N)
  case $kind in
    h1 | idle)
      out=$("${on_client[@]}" wrk -t1 -c"$connections" -d"$duration" --latency "${h[@]}" "$url") ;;
    h2)
      out=$("${on_client[@]}" h2load -t1 -c16 -m10 -D "$seconds" "${h[@]}" "$url") ;;
    tls-new | tls-resume)
      local mode=-new
      [ "$kind" = tls-resume ] && mode=-reuse
      out=$("${on_client[@]}" openssl s_time -connect "127.0.0.1:${port[$name]}" "$mode" -time "$seconds" -www "$path" 2>&1) ;;
  esac
  after=$(cpu_ticks "$p")
  local elapsed
  elapsed=$(echo "$started $(date +%s.%N)" | awk '{ print $2 - $1 }')
  if [ -n "$holder" ]; then
    stop "$holder"
    for _ in $(seq 100); do [ "$(established_to "${port[$name]}")" -lt 10 ] && break; sleep 0.1; done
    sleep 1
    idle_extra=" $before_rss $held_rss $(sum_status VmRSS "$p") $held"
  fi
  printf '%s\n' "== $name $kind $url" "$out" >>"$work/client.log"
  parsed=$(echo "$out" | awk -v kind="$kind" -v ticks=$((after - before)) -v hz="$(getconf CLK_TCK)" -v elapsed="$elapsed" '
    function ms(v) {
      if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0
      if (v ~ /m$/) return v * 60000; return v * 1000   # "s"
    }
    # wrk
    $1 == "50%" { p50 = ms($2) }
    $1 == "99%" { p99 = ms($2) }
    /^Requests\/sec:/ { rate = $2 }
    / requests in / { n = $1 }
    /Non-2xx or 3xx responses:/ { bad = $NF }
    /Socket errors:/ { errors = $0 }
    # h2load
    /^finished in / { rate = $4 }
    /^requests: / { n = $8; if ($10 + $12 > 0) errors = $0 }
    /^status codes: / { if ($7 + $9 > 0) bad = $7 + $9 }
    /^time for request: / { mean = ms($6) }
    # openssl s_time: its wall-clock time is in whole seconds, hence ours
    / connections in [0-9]+ real seconds/ { n = $1; rate = $1 / elapsed }
    END {
      if (kind == "h2") lat = sprintf("%.3f", mean)
      else if (kind ~ /^tls-/) lat = "-"
      else lat = sprintf("%.3f/%.3f", p50, p99)
      cpu = n > 0 ? ticks * 1e6 / hz / n : 0
      note = ""
      if (bad) note = note "  NON-2XX: " bad
      if (errors) note = note "  " errors
      if (n == 0) note = note "  NO REQUESTS"
      printf "%.1f %s %.1f\t%s\n", rate, lat, cpu, note
    }')
  echo "${parsed%%$'\t'*}$idle_extra" >>"$work/$name.runs"
  printf '  %-6s %s%s%s\n' "$name" "${parsed%%$'\t'*}" "${idle_extra:+ (rss KiB before/held/after, held:$idle_extra)}" "${parsed#*$'\t'}" >&2
  if [ "$kind" = tls-resume ]; then
    # s_time prints a character per connection, "r" when it was resumed
    echo "  $name: $(echo "$out" | awk '!/ / && $0 != "starting" { t += length; r += gsub(/r/, "") } END { print r + 0 " of " t + 0 }') connections resumed" >&2
  fi
}

median() {  # column file
  awk -v c="$1" '{ print $c }' "$2" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
# The latency of the median run by rate, as it is a text ("p50/p99").
median_text() {  # column file
  sort -g -k1,1 "$2" | awk -v c="$1" '{ v[NR] = $c } END { print v[int((NR + 1) / 2)] }'
}

table="$work/table"
idle_table="$work/idle_table"
: >"$table"
: >"$idle_table"

wanted() {  # name
  [ -z "$only" ] || [[ " $only " == *" $1 "* ]]
}

# One workload: the servers fresh, RUNS rounds, then the medians and the peak
# RSS of each server over the workload.
workload() {  # name kind path encoding servers ours-options...
  local name=$1 kind=$2 path=$3 enc=$4 servers=$5 tls=0 s run order row
  shift 5
  wanted "$name" || return 0
  case $kind in h2 | tls-*) tls=1 ;; esac
  [ "$name" = small-tls ] && tls=1
  echo "== $name ($kind): $path${enc:+ Accept-Encoding $enc}, $runs runs of $duration" >&2
  for s in $servers; do
    rm -f "$work/$s.runs"
    case $s in
      nginx) start_nginx "$tls" ;;
      h2o) start_h2o "$tls" ;;
      ours) start_ours "$tls" "$@" ;;
    esac
    echo "  $s: pid ${pid[$s]}, children: $(pgrep -P "${pid[$s]}" -d, -l | tr "\n" " "), $(awk '/^Threads:/ {print $2}' "/proc/${pid[$s]}/status") threads; answer (status version, head + body bytes): $(answer "$s" "$path" "$enc" "$kind")" >&2
  done
  read -ra order <<<"$servers"
  for ((run = 1; run <= runs; run++)); do
    for s in "${order[@]}"; do measure "$s" "$kind" "$path" "$enc"; done
    order=("${order[@]:1}" "${order[0]}")  # the next round starts with the next server
  done
  row="$name"
  for s in nginx h2o ours; do
    if [[ " $servers " == *" $s "* ]]; then
      row="$row $(median 1 "$work/$s.runs") $(median_text 2 "$work/$s.runs") $(median 3 "$work/$s.runs") $(sum_status VmHWM "${pid[$s]}")"
      if [ "$kind" = idle ]; then
        # RSS before the first round, its growth per held connection in the first round (later
        # rounds start from memory the server kept), RSS after the last round, connections held
        echo "$s $(head -n 1 "$work/$s.runs" | awk '{ print $4, ($5 - $4) / ($7 > 0 ? $7 : 1) }') $(tail -n 1 "$work/$s.runs" | awk '{print $6}') $(median 7 "$work/$s.runs")" >>"$idle_table"
      fi
    else
      row="$row - - - -"
    fi
  done
  echo "$row" >>"$table"
  for s in $servers; do stop "${pid[$s]}"; done
  uptime >&2
}

# --- callgrind mode -----------------------------------------------------------
# Each server alone under callgrind (nginx as one process, h2o with one thread,
# ours as it is): a warm-up, the counters zeroed, CG_REQUESTS requests with
# h2load over HTTP/1.1 (10 connections), a dump; Ir of the dump / requests.
cg_one() {  # name path encoding ours-options...
  local name=$1 path=$2 enc=$3 vg out p h=() line
  shift 3
  while read -r line; do h+=(-H "$line"); done < <(headers_for "$enc")
  local label=$name
  [ "$name" = ours ] && [[ " $* " == *" -csrf=true "* ]] && label="ours, CSRF on"
  vg=(valgrind --tool=callgrind --callgrind-out-file="$work/cg.out.%p")
  port[$name]=$(free_port)
  case $name in
    nginx)
      nginx_conf "${port[nginx]}" 0 1 >"$work/nginx/nginx.conf"
      "${on_server[@]}" "${vg[@]}" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" 2>>"$work/valgrind.log" &
      ;;
    h2o)
      h2o_conf "${port[h2o]}" 0 1 >"$work/h2o/h2o.conf"
      "${on_server[@]}" "${vg[@]}" h2o -c "$work/h2o/h2o.conf" >>"$work/valgrind.log" 2>&1 &
      ;;
    ours)
      local args
      mapfile -t args < <(ours_args "${port[ours]}" 0)
      "${on_server[@]}" "${vg[@]}" "$server_bin" "${args[@]}" "$@" >>"$work/valgrind.log" 2>&1 &
      ;;
  esac
  p=$!
  pids+=("$p")
  wait_for_port "http://127.0.0.1:${port[$name]}/" "$p" 600
  local url="http://127.0.0.1:${port[$name]}$path"
  "${on_client[@]}" h2load --h1 -t1 -c10 -n "$cg_warmup" "${h[@]}" "$url" >>"$work/client.log"
  callgrind_control -z "$p" >/dev/null 2>&1
  out=$("${on_client[@]}" h2load --h1 -t1 -c10 -n "$cg_requests" "${h[@]}" "$url")
  echo "$out" >>"$work/client.log"
  callgrind_control -d "$p" >/dev/null 2>&1
  local ok ir
  ok=$(echo "$out" | awk '/^status codes: / { print $3 }')
  ir=$(cat "$work"/cg.out."$p".* 2>/dev/null | awk '/^(summary|totals):/ { s = $2 } END { printf "%.0f\n", s }')
  stop "$p"
  rm -f "$work"/cg.out."$p"*
  [ "$enc" = - ] || path="$path (Accept-Encoding: $enc)"
  echo "  $label $path: $ok 2xx of $cg_requests, Ir $ir, $(awk -v i="$ir" -v n="$cg_requests" 'BEGIN { printf "%.0f", i / n }') per request" >&2
  echo "$label|$path|$ir|$ok" >>"$work/cg_table"
}

if [ "$callgrind" = 1 ]; then
  echo "machine: $(nproc) cores; $(uname -sr); $(nginx -v 2>&1); $(h2o --version | head -n 1); $(valgrind --version); h2load --h1 -c10, $cg_warmup requests to warm up, $cg_requests counted" >&2
  uptime >&2
  : >"$work/cg_table"
  for target in "/ -" "/api/v1/echo/bench -" "/api/v1/sample/4096 gzip"; do
    read -r path enc <<<"$target"
    cg_one nginx "$path" "$enc"
    cg_one h2o "$path" "$enc"
    cg_one ours "$path" "$enc" -csrf=false
  done
  cg_one ours / - -csrf=true
  echo
  echo "| server | request | requests answered 2xx | user-space instructions (Ir) | Ir per request |"
  echo "|---|---|---:|---:|---:|"
  awk -F'|' '{ r = 0; if ($4 > 0) r = $3 / $4 / 1000; printf "| %s | GET %s | %s | %.0f | %.1fk |\n", $1, $2, $4, $3, r }' "$work/cg_table"
  echo
  echo "Instructions counted by callgrind between a zeroing after $cg_warmup warm-up requests and a dump after $cg_requests more (h2load --h1 -c10 -n $cg_requests); nginx as one process (master_process off), h2o with one thread, our server as it runs (2 threads; both counted). The mock API and the client are not counted."
  exit 0
fi

# --- the run --------------------------------------------------------------------
echo "machine: $(nproc) cores; $(uname -sr); $(nginx -v 2>&1); $(h2o --version | head -n 1); $(wrk -v 2>&1 | head -n 1 | cut -d' ' -f1-2); $(h2load --version | head -n 1); $(openssl version)" >&2
echo "PIN=$pin: nginx $workers workers, h2o $workers threads, our server one thread per core; clients with one thread; $runs runs of $duration" >&2
uptime >&2
all="nginx h2o ours"
workload small h1 / - "$all" -csrf=false
workload asset h1 /asset.bin - "$all" -csrf=false
workload bundle-gzip h1 /bundle.js gzip "$all" -csrf=false
workload bundle-br h1 /bundle.js br "$all" -csrf=false
workload relay h1 /api/v1/echo/bench - "$all" -csrf=false
workload relay-gzip h1 /api/v1/sample/4096 gzip "$all" -csrf=false
if [ "$idle" -gt 0 ]; then workload idle idle / - "$all" -csrf=false; fi
workload small-csrf h1 / - ours -csrf=true
workload small-tls h1 / - "$all" -csrf=false
workload h2-small h2 / - "$all" -csrf=false
workload h2-asset h2 /asset.bin - "$all" -csrf=false
workload h2-relay h2 /api/v1/echo/bench - "$all" -csrf=false
workload tls-new tls-new / - "$all" -csrf=false
workload tls-resume tls-resume / - "$all" -csrf=false

# --- the tables (markdown) -------------------------------------------------------
echo
echo "| workload | nginx r/s | h2o r/s | ours r/s | ours / faster of nginx,h2o | latency ms nginx · h2o · ours | server CPU µs/req nginx · h2o · ours | peak RSS MB nginx · h2o · ours |"
echo "|---|---:|---:|---:|---:|---|---|---|"
awk -v idle="$idle" '
  function num(v, f) { return v == "-" ? "—" : sprintf(f, v) }
  function mb(v) { return v == "-" ? "—" : sprintf("%.1f", v / 1024) }
  function lat(v) { return v == "-" ? "—" : v }
  {
    name = $1
    n_rate = $2; n_lat = $3; n_cpu = $4; n_rss = $5
    h_rate = $6; h_lat = $7; h_cpu = $8; h_rss = $9
    o_rate = $10; o_lat = $11; o_cpu = $12; o_rss = $13
    if (name == "small") { small_n = n_rate; small_h = h_rate }
    # CSRF on: nginx and h2o do not run it; compared with their plain small file.
    if (name == "small-csrf" && n_rate == "-") { ref = (small_n > small_h ? small_n : small_h) }
    else { ref = 0; if (n_rate != "-") ref = n_rate; if (h_rate != "-" && h_rate > ref) ref = h_rate }
    label = name
    if (name == "idle") label = "small, " idle " idle connections held"
    else if (name == "small-csrf") label = "small, CSRF on (ours only; vs small)"
    else if (name ~ /^tls-/) label = name " (connections/s; CPU µs per connection)"
    ratio = "—"
    if (ref > 0) ratio = sprintf("%.2f", o_rate / ref)
    printf "| %s | %s | %s | %s | %s | %s · %s · %s | %s · %s · %s | %s · %s · %s |\n", label,
      num(n_rate, "%.0f"), num(h_rate, "%.0f"), num(o_rate, "%.0f"), ratio,
      lat(n_lat), lat(h_lat), lat(o_lat), num(n_cpu, "%.1f"), num(h_cpu, "%.1f"), num(o_cpu, "%.1f"),
      mb(n_rss), mb(h_rss), mb(o_rss)
  }' "$table"
if [ -s "$idle_table" ]; then
  echo
  echo "| $idle idle connections | held (established) | RSS before MB | KiB per idle connection | RSS after they closed MB | after / before |"
  echo "|---|---:|---:|---:|---:|---:|"
  awk '{ r = 0; if ($2 > 0) r = $4 / $2; printf "| %s | %d | %.1f | %.2f | %.1f | %.2f |\n", $1, $5, $2 / 1024, $3, $4 / 1024, r }' "$idle_table"
fi
echo
echo "Medians of $runs runs of $duration; PIN=$pin (nginx $workers workers, h2o $workers threads, ours one thread per core); wrk -t1 -c$connections (latency p50/p99), h2load -t1 -c16 -m10 (latency: mean), openssl s_time -new / -reuse (one client, one GET per connection). CPU = server user + system time per request (per connection for tls-*), nginx master + workers summed; RSS = peak (VmHWM) over the workload, summed over a server's processes."
