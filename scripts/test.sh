#!/usr/bin/env bash
# Builds and runs every test: the release build, then the sanitizer build, then
# the Debian package, then a short run of every fuzz target.
# Installs what the build and the tests need first.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh http2   # the build, and the HTTP/2 and TLS clients the tests use

for preset in release debug; do
  cmake --preset "$preset"
  cmake --build --preset "$preset"
  ctest --preset "$preset"
done

scripts/test-package.sh  # the Debian package from the release build: lint, install, serve, remove

# Fuzz smoke run: the fuzz preset built, then every libFuzzer target for a
# short while from its seeds (scripts/fuzz.sh runs them for longer).
scripts/fuzz.sh all "${ZK_FUZZ_SMOKE_SECONDS:-15}"
