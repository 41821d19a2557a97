#!/usr/bin/env bash
# Builds and runs every test: the release build, then the sanitizer build, then
# the Debian package.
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
