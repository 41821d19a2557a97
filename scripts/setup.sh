#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need.
# Idempotent: apt-get runs only when something is missing, and `apt-get update` at most once.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git
  libboost-dev libssl-dev libcurl4-openssl-dev libnghttp2-dev zlib1g-dev
  nlohmann-json3-dev googletest libgtest-dev libgmock-dev libbenchmark-dev
  media-types curl openssl man-db
)
# Extra groups of packages, asked for by name: e.g. `scripts/setup.sh browser`.
for extra in "$@"; do
  case "$extra" in
    browser)
      packages+=(chromium nginx-light openssl)
      # A machine may bring its own Node.js (with npm); Debian's npm conflicts with that one.
      command -v node >/dev/null 2>&1 || packages+=(nodejs)
      command -v npm >/dev/null 2>&1 || packages+=(npm)
      ;;
    http2) packages+=(nghttp2-client openssl python3-h2) ;;  # python3-h2: reliability/h2_abuse.py
    # bench/run.sh: the two servers it compares with (and nginx's module for .br files), the clients
    # (wrk, h2load, openssl s_time), the tools that make the precompressed files, and callgrind.
    bench) packages+=(nginx-light libnginx-mod-http-brotli-static h2o wrk nghttp2-client openssl brotli gzip
                      curl valgrind iproute2 procps util-linux) ;;
    # Building and checking the Debian package (scripts/test-package.sh).
    package) packages+=(dpkg-dev file lintian adduser systemd) ;;
    # The tools of reliability/ (by hand, not in CI): testssl.sh, and the abuse tools of run.sh.
    reliability) packages+=(testssl.sh slowhttptest nghttp2-client python3-h2 python3 procps util-linux) ;;
    # clang 16: the first clang with std::source_location, which the log uses.
    fuzz) packages+=(clang-16 libclang-rt-16-dev llvm) ;;  # llvm: the symbolizer of sanitizer reports
    *) echo "setup.sh: unknown package group: $extra" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
