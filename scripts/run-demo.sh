#!/usr/bin/env bash
# Builds the server and the mock API, then serves the demo web application on
# http://127.0.0.1:${PORT:-8080}/ with the mock API behind /api/. Ctrl-C stops both.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release --target zentrik-controller-ui-server mock-api

port="${PORT:-8080}"
api_port="${API_PORT:-8081}"

build/tools/mock-api/mock-api --listen "127.0.0.1:${api_port}" &
api_pid=$!
trap 'kill "$api_pid" 2>/dev/null || true' EXIT

echo "Demo: open http://127.0.0.1:${port}/ (user: admin, password: admin)"
build/zentrik-controller-ui-server \
  -no-tls \
  -http-host 127.0.0.1 -http-port "$port" \
  -app-static-path "$PWD/demo" \
  -api-hosts "http://127.0.0.1:${api_port}" \
  -app-log-level "${LOG_LEVEL:-info}" \
  "$@"
