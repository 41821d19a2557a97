#!/usr/bin/env bash
# Checks the server's own TLS (`-tls -cert -key`) with testssl.sh: builds the
# server, starts it on a loopback port with a fresh self-signed RSA
# certificate, runs testssl.sh against it and prints every finding that is not
# plain OK or INFO, as "severity | id | finding". The whole CSV is kept.
# Findings about the throwaway certificate (self-signed, no revocation URI, no
# CAA record) are listed apart: they say nothing about the server.
#
#   reliability/testssl.sh [OUTPUT_DIR]     (default: build/testssl)
#
# Exit status 1 when testssl.sh reports anything HIGH or CRITICAL about the
# server itself. A run takes a few minutes on an idle machine.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh reliability
cmake --preset release >/dev/null
cmake --build --preset release --target zentrik-controller-ui-server

out="$(realpath -m "${1:-build/testssl}")"
mkdir -p "$out"
work="$(mktemp -d)"
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

chmod 0755 "$work"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" -days 365 \
  -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 2>/dev/null
mkdir -p "$work/www"
echo '<!doctype html><title>testssl</title>' >"$work/www/index.html"
chmod -R a+rX "$work"

port="${PORT:-$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')}"
args=(-tls -cert "$work/cert.pem" -key "$work/key.pem" -http-host 127.0.0.1 -http-port "$port"
      -api-hosts http://127.0.0.1:1 -app-static-path "$work/www" -hsts)
# Started as root, the server serves under the account named here.
if [ "$(id -u)" -eq 0 ]; then args+=(-user nobody -group "$(id -gn nobody)"); fi
build/zentrik-controller-ui-server "${args[@]}" >"$out/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 100); do
  if curl -ksS -o /dev/null "https://127.0.0.1:$port/" 2>/dev/null; then break; fi
  sleep 0.1
done
curl -ksS -o /dev/null "https://127.0.0.1:$port/" || { echo "the server did not start:"; cat "$out/server.log"; exit 1; }

rm -f "$out/testssl.csv"
testssl --quiet --color 0 --warnings batch --csvfile "$out/testssl.csv" "127.0.0.1:$port" >"$out/testssl.txt" 2>&1 || true

echo "testssl.sh $(testssl --version 2>/dev/null | grep -m1 -o '3\.[0-9.a-z+-]*' || true) against own TLS on 127.0.0.1:$port"
echo "findings other than OK and INFO (full output: $out/testssl.txt, $out/testssl.csv):"
# CSV columns: "id","fqdn/ip","port","severity","finding","cve","cwe"
/usr/bin/python3 - "$out/testssl.csv" <<'EOF'
import csv, sys
rows = list(csv.DictReader(open(sys.argv[1])))
order = {"CRITICAL": 0, "HIGH": 1, "MEDIUM": 2, "LOW": 3, "WARN": 4}
shown = sorted((r for r in rows if r["severity"] in order), key=lambda r: order[r["severity"]])
about_certificate = lambda r: r["id"].startswith("cert_") or r["id"] == "DNS_CAArecord"
for title, part in (("server", [r for r in shown if not about_certificate(r)]),
                    ("test certificate", [r for r in shown if about_certificate(r)])):
    print(f"-- {title}")
    for r in part:
        print(f'{r["severity"]} | {r["id"]} | {r["finding"]}')
print(f"{len(rows)} checks, {len(shown)} findings shown")
sys.exit(1 if any(r["severity"] in ("CRITICAL", "HIGH") and not about_certificate(r) for r in shown) else 0)
EOF
