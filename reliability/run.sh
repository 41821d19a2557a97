#!/usr/bin/env bash
# Abuses the release binary on loopback, one abuse at a time, each against a
# fresh server (so that its peak RSS is that run's), while a normal client
# makes requests and times them. Prints, per abuse: the command, what the
# abuse tool saw, what the normal client got, and the server's peak RSS and
# descriptors. By hand only: not part of CI (minutes, and loud on the machine).
#
# Usage: reliability/run.sh [ABUSE...]    (default: all; `reliability/run.sh list` names them)
# Needs: scripts/setup.sh reliability; a release build (cmake --build --preset release).
# BUILD=dir picks another build directory.
set -uo pipefail
cd "$(dirname "$0")/.."

BUILD=${BUILD:-build}
SERVER=$BUILD/zentrik-controller-ui-server
MOCK=$BUILD/tools/mock-api/mock-api
PY=/usr/bin/python3
R=reliability

ALL=(slow-headers slow-body slow-read h1-burst h2-burst h2-api-burst smuggling vanish idle-5000
  requests-100k upstream-refused upstream-hostile)
if [ "${1:-}" = list ]; then printf '%s\n' "${ALL[@]}"; exit 0; fi
abuses=("$@")
[ "${#abuses[@]}" -eq 0 ] && abuses=("${ALL[@]}")

for tool in "$SERVER" "$MOCK"; do
  [ -x "$tool" ] || { echo "run.sh: $tool missing: build the release preset first" >&2; exit 2; }
done
for tool in slowhttptest h2load setpriv openssl curl; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool missing: scripts/setup.sh reliability" >&2; exit 2; }
done

work=$(mktemp -d /tmp/reliability.XXXXXX)
api_pid="" srv_pid=""
stop_all() {
  [ -n "$srv_pid" ] && kill "$srv_pid" 2>/dev/null && wait "$srv_pid" 2>/dev/null
  [ -n "$api_pid" ] && kill "$api_pid" 2>/dev/null && wait "$api_pid" 2>/dev/null
  srv_pid="" api_pid=""
}
trap 'stop_all; rm -rf "$work"' EXIT

# The site: a page, and a 4 MiB file for slow readers and departing clients.
mkdir -p "$work/www"
echo '<!doctype html><title>reliability</title><p>hello' >"$work/www/index.html"
head -c $((4 << 20)) /dev/urandom >"$work/www/big.bin"
chmod -R a+rX "$work"
# A throwaway certificate for own-TLS mode, readable by the account it runs as.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
chmod a+r "$work/key.pem" "$work/cert.pem"

free_port() { $PY -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# start_api mock|hostile: an API on a free port; sets api_url.
start_api() {
  local out="$work/api.out"
  : >"$out"
  if [ "$1" = mock ]; then
    "$MOCK" --listen 127.0.0.1:0 >"$out" 2>&1 &
  else
    $PY $R/hostile_upstream.py >"$out" 2>&1 &
  fi
  api_pid=$!
  for _ in $(seq 100); do grep -q '^listening on' "$out" && break; sleep 0.1; done
  api_url="http://$(sed -n 's/^listening on //p' "$out")"
}

# start_server plain|tls [ARG...]: the gateway on a free port in front of
# api_url; sets srv_pid and base. Own TLS runs as nobody (reading the files by path).
start_server() {
  local mode=$1
  shift
  local port
  port=$(free_port)
  local args=(-csrf=false -http-host 127.0.0.1 -http-port "$port" -app-static-path "$work/www"
    -api-hosts "$api_url" -app-log-level error)
  if [ "$mode" = tls ]; then
    setpriv --reuid=65534 --regid=65534 --clear-groups \
      "$SERVER" -tls -cert "$work/cert.pem" -key "$work/key.pem" "${args[@]}" "$@" \
      >"$work/server.out" 2>"$work/server.err" &
    base="https://127.0.0.1:$port"
  else
    "$SERVER" -no-tls "${args[@]}" "$@" >"$work/server.out" 2>"$work/server.err" &
    base="http://127.0.0.1:$port"
  fi
  srv_pid=$!
  for _ in $(seq 100); do curl -sk -o /dev/null "$base/index.html" && break; sleep 0.1; done
}

stop_server() {
  kill "$srv_pid" 2>/dev/null
  wait "$srv_pid" 2>/dev/null
  srv_pid=""
}

# measure NAME COMMAND...: runs COMMAND while the normal client and the
# sampler run, then prints the row's facts.
measure() {
  local name=$1
  shift
  rm -f "$work/stop"
  $R/sample.sh "$srv_pid" "$work/stop" >"$work/sample.out" &
  local sampler=$!
  $PY $R/normal_client.py "$base" "$work/stop" / /api/v1/things >"$work/normal.out" 2>&1 &
  local normal=$!
  sleep 1  # the normal client is under way before the abuse starts
  local started=$SECONDS
  echo "### $name"
  echo "command: $*"
  echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
  timeout 300 "$@" >"$work/abuse.out" 2>&1
  echo "abuse exit: $? after $((SECONDS - started)) s"
  touch "$work/stop"
  wait "$normal" "$sampler"
  summarise "$name"
  cat "$work/normal.out" "$work/sample.out"
  echo "server stderr lines: $(wc -l <"$work/server.err"); log lines: $(wc -l <"$work/server.out")"
  head -3 "$work/server.err" | cut -c1-200 | sed 's/^/  stderr: /'
  echo
}

# What the abuse tool itself reported, in a few lines.
summarise() {
  case "$1" in
    slow-*)
      # slowhttptest's last status block: connection counts and availability.
      grep -E 'closed:|pending:|connected:|error:|service available:' "$work/abuse.out" | tail -5 |
        sed 's/\x1b\[[0-9;]*m//g; s/^[[:space:]]*/  tool: /'
      grep -E 'Exit status' "$work/abuse.out" | tail -1 | sed 's/^/  tool: /' ;;
    *burst* | requests-100k | upstream*)
      grep -E '^finished in|^requests:|^status codes:' "$work/abuse.out" | sed 's/^/  tool: /' ;;
    *) tail -60 "$work/abuse.out" | sed 's/^/  tool: /' ;;
  esac
}

fds_of() { ls "/proc/$1/fd" | wc -l; }
rss_of() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }

run() {
  case "$1" in
    slow-headers)
      start_api mock; start_server plain
      measure slow-headers slowhttptest -H -c 1000 -r 200 -i 10 -t GET -u "$base/" -l 30 -p 3 ;;
    slow-body)
      start_api mock; start_server plain
      measure slow-body slowhttptest -B -c 1000 -r 200 -i 10 -s 8192 -t POST -u "$base/api/v1/echo/callback" \
        -l 30 -p 3 ;;
    slow-read)
      start_api mock; start_server plain
      measure slow-read slowhttptest -X -c 500 -r 200 -w 10 -y 20 -n 5 -z 32 -k 3 -u "$base/big.bin" -l 30 -p 3 ;;
    h1-burst)
      start_api mock; start_server plain
      measure h1-burst h2load --h1 -n 50000 -c 100 -t 1 "$base/" ;;
    h2-burst)
      start_api mock; start_server tls
      measure h2-burst h2load -n 50000 -c 100 -m 10 -t 1 "$base/" ;;
    h2-api-burst)
      start_api mock; start_server tls
      measure h2-api-burst h2load -n 5000 -c 20 -m 10 -t 1 -H 'cookie: zk-at=burst' "$base/api/v1/things" ;;
    smuggling)
      start_api mock; start_server plain
      measure smuggling $PY $R/smuggle.py "${base#http://}" ;;
    vanish)
      start_api mock; start_server plain
      measure vanish $PY $R/vanish.py "${base#http://}" 300 /big.bin ;;
    idle-5000)
      start_api mock; start_server plain
      measure idle-5000 $PY $R/idle.py "${base#http://}" 5000 20 ;;
    requests-100k)
      start_api mock; start_server plain
      # A first round brings the allocator and the pool of API connections to
      # their working size; the second must leave both where the first did.
      measure "requests-100k (first round)" h2load --h1 -n 100000 -c 10 -t 1 "$base/"
      sleep 3
      local fds0 rss0
      fds0=$(fds_of "$srv_pid") rss0=$(rss_of "$srv_pid")
      measure requests-100k h2load --h1 -n 100000 -c 10 -t 1 "$base/"
      sleep 3
      echo "  after the first round: fds=$fds0 rss_kb=$rss0; 3 s after the second: fds=$(fds_of "$srv_pid") rss_kb=$(rss_of "$srv_pid")"
      echo ;;
    upstream-refused)
      api_url="http://127.0.0.1:$(free_port)"  # nothing listens there
      start_server plain -api-timeout 5s
      measure upstream-refused h2load --h1 -n 2000 -c 10 -t 1 -H 'Cookie: zk-at=x' "$base/api/v1/things" ;;
    upstream-hostile)
      start_api hostile
      local mode
      echo '{}' >"$work/empty.json"
      for mode in reset-mid-body close-mid-body close-mid-chunked close-before-answer truncated-gzip \
        gzip-no-trailer gzip-empty invalid-gzip gzip-bomb gzip-bomb-chunked huge-body huge-chunked drip \
        drip-headers endless-headers redirect-loop redirect-other bad-status not-http cl-te many-set-cookie; do
        start_server plain -api-timeout 5s
        local n=200
        # Each of these takes the 5 s time limit, or tens of MiB of work.
        case "$mode" in drip* | gzip-bomb* | huge-*) n=20 ;; esac
        measure "upstream $mode" h2load --h1 -n "$n" -c 10 -t 1 -H 'Cookie: zk-at=x' "$base/api/v1/$mode/things"
        stop_server
      done
      for mode in token-number token-null token-float-expire token-huge-expire token-enormous token-control \
        token-nul token-semicolon token-unicode token-deep token-deep-object token-deeper-object \
        token-deeper-array token-many-keys token-not-json token-array token-dup-keys token-bad-utf8; do
        start_server plain -api-timeout 30s
        local n=100
        case "$mode" in token-enormous | token-deeper-* | token-many-keys) n=20 ;; esac
        measure "upstream $mode (login)" h2load --h1 -n "$n" -c 10 -t 1 -d "$work/empty.json" \
          -H 'Authorization: Basic YTpi' "$base/api/v1/$mode/auth/login"
        curl -s -D - -o /dev/null -X POST -H 'Authorization: Basic YTpi' "$base/api/v1/$mode/auth/login" |
          grep -i '^HTTP\|^set-cookie' | cut -c1-160 | sed 's/^/  one answer: /'
        echo
        stop_server
      done ;;
    *) echo "run.sh: unknown abuse $1 (try: run.sh list)" >&2; return 2 ;;
  esac
  stop_all
}

echo "reliability run $(date -u +%FT%TZ) on $(nproc) cores, $(git rev-parse --short HEAD)"
for abuse in "${abuses[@]}"; do run "$abuse"; done
