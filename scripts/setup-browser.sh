#!/usr/bin/env bash
# Installs what the end-to-end browser test (tests/browser) needs, idempotently:
# Debian's chromium and nginx (the TLS-terminating proxy of one of its modes),
# Node.js with npm, and the test's npm packages. No browser
# is ever downloaded: the test drives /usr/bin/chromium.
set -euo pipefail
cd "$(dirname "$0")/.."

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
  # Node.js and npm are there already, perhaps not from Debian (whose npm
  # package would conflict with such a Node.js): only the browser and the
  # TLS-terminating proxy may be missing.
  missing=()
  for p in chromium nginx-light openssl; do installed "$p" || missing+=("$p"); done
  if [ "${#missing[@]}" -gt 0 ]; then
    sudo=""
    if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
    export DEBIAN_FRONTEND=noninteractive
    $sudo apt-get update -q
    $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
  fi
else
  scripts/setup.sh browser
fi

if [ ! -x /usr/bin/chromium ]; then
  echo "setup-browser.sh: /usr/bin/chromium is missing after the install" >&2
  exit 1
fi
node_major="$(node -p 'process.versions.node.split(".")[0]')"
if [ "$node_major" -lt 20 ]; then
  echo "setup-browser.sh: the browser test needs Node.js 20 or later, found $(node --version)" >&2
  exit 1
fi

# The npm packages, from the lock file; skipped when that lock file is what
# was installed last time.
cd tests/browser
stamp=node_modules/.installed-package-lock.json
if [ -d node_modules/playwright-core ] && [ -f "$stamp" ] && cmp -s package-lock.json "$stamp"; then
  exit 0
fi
npm ci --no-audit --no-fund
cp package-lock.json "$stamp"
