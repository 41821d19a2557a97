#!/usr/bin/env bash
# Runs the libFuzzer targets of fuzz/: `scripts/fuzz.sh [TARGET|all] [SECONDS]`
# (default: all, 60 s each). Builds the fuzz preset first when needed. Each
# target starts from its seeds in fuzz/corpus/<target>/ (only read) with its
# dictionary; the inputs it finds go to a scratch directory (ZK_FUZZ_DIR, or a
# new one under /tmp), never into the tree. Exits non-zero when a target
# crashes, leaks or trips a sanitizer, and prints the path of the input that
# did it; `build-fuzz/fuzz/<target> <that path>` replays it.
set -euo pipefail
cd "$(dirname "$0")/.."

target="${1:-all}"
seconds="${2:-60}"

scripts/setup.sh fuzz
if [ ! -f build-fuzz/build.ninja ]; then cmake --preset fuzz >/dev/null; fi
cmake --build --preset fuzz

# The longest input of each target, and its dictionary.
max_len() {
  case "$1" in
    fuzz_http1_connection | fuzz_http2_session) echo 16384 ;;
    fuzz_token_response | fuzz_secret_mask | fuzz_forms) echo 8192 ;;
    *) echo 4096 ;;
  esac
}
dictionary() {
  case "$1" in
    fuzz_http2_session) echo fuzz/dict/h2.dict ;;
    fuzz_token_response | fuzz_secret_mask) echo fuzz/dict/json.dict ;;
    fuzz_duration | fuzz_command_line) echo fuzz/dict/options.dict ;;
    *) echo fuzz/dict/http.dict ;;
  esac
}

if [ "$target" = all ]; then
  targets=$(cd fuzz && ls fuzz_*.cpp | sed 's/\.cpp$//')
else
  targets="$target"
fi

# Sanitizer reports with function names and lines.
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ] && command -v llvm-symbolizer >/dev/null; then
  export ASAN_SYMBOLIZER_PATH="$(command -v llvm-symbolizer)"
fi

scratch="${ZK_FUZZ_DIR:-$(mktemp -d /tmp/zk-fuzz.XXXXXX)}"
failed=0
for t in $targets; do
  binary="build-fuzz/fuzz/$t"
  if [ ! -x "$binary" ]; then echo "fuzz.sh: no such target: $t" >&2; exit 2; fi
  mkdir -p "$scratch/$t/corpus" "$scratch/$t/crashes"
  seeds="fuzz/corpus/$t"
  [ -d "$seeds" ] || seeds=""
  log="$scratch/$t/log"
  echo "== $t: ${seconds}s"
  status=0
  "$binary" -max_total_time="$seconds" -max_len="$(max_len "$t")" -dict="$(dictionary "$t")" \
    -timeout=25 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$scratch/$t/crashes/" "$scratch/$t/corpus" $seeds >"$log" 2>&1 || status=$?
  grep -E '^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb):' "$log" | tr '\n' ' ' || true
  echo
  if [ "$status" -ne 0 ]; then
    failed=1
    tail -n 40 "$log" >&2
    reproducer=$(grep -oE 'Test unit written to [^ ]+' "$log" | tail -n 1 | sed 's/Test unit written to //')
    echo "fuzz.sh: $t failed (status $status); reproducer: ${reproducer:-none written}; log: $log" >&2
  fi
done
exit "$failed"
