#!/usr/bin/env bash
# Builds the Debian package from the release build, checks it with lintian,
# installs it on this machine and checks what it installed: the account, the
# binary, the systemd units (systemd-analyze verify), the default file, the
# manual page and the documents. Then starts the installed server as its
# account with the installed default file's settings against the demo
# application and fetches the index. Last, removes and purges the package
# (the account stays). Installing needs root: run by another user, the
# script builds and lints as that user and does the rest through sudo.
# usage: test-package.sh            build, lint, then install and try
#        test-package.sh --installed DEB   install and try DEB (as root)
set -euo pipefail
cd "$(dirname "$0")/.."

name=zentrik-controller-ui-server
if [ "${1:-}" = "--installed" ]; then
  deb="$2"
else
  scripts/setup.sh package
  cmake --preset release >/dev/null
  cmake --build --preset release --target package

  deb="$(ls -t build/${name}_*.deb | head -n 1)"
  echo "== package: $deb"
  dpkg-deb --info "$deb" | sed -n '/Package:/,$p'

  echo "== lintian"
  lintian --fail-on error --display-info "$deb"

  if [ "$(id -u)" -ne 0 ]; then exec sudo "$0" --installed "$deb"; fi
fi

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
expect_file() { [ -f "$1" ] || fail "$1 is missing"; }

echo "== install"
dpkg -i "$deb"
getent passwd zentrik-controller >/dev/null || fail "no user zentrik-controller"
getent group zentrik-controller >/dev/null || fail "no group zentrik-controller"
[ -x /usr/sbin/$name ] || fail "/usr/sbin/$name is not executable"
for file in /lib/systemd/system/$name.service /lib/systemd/system/$name-tls.service \
            /etc/default/$name /usr/share/man/man8/$name.8.gz \
            /usr/share/doc/$name/copyright /usr/share/doc/$name/changelog.gz \
            /usr/share/doc/$name/README.md /usr/share/doc/$name/operations.md; do
  expect_file "$file"
done
dpkg-query --showformat='${Conffiles}\n' --show $name | grep -q "/etc/default/$name " ||
  fail "/etc/default/$name is not a conffile"
/usr/sbin/$name -version | grep -q "^Version:  $(sed -n 's/^project(.* VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)$" ||
  fail "the installed binary reports another version"

manual="$(LC_ALL=C.UTF-8 MANWIDTH=200 man $name 2>/dev/null | col -bx)"
for option in $(/usr/sbin/$name -h 2>&1 | sed -n 's/^  -\([a-z0-9-]*\).*/\1/p'); do
  grep -q -- "^ *-$option\( \|$\)" <<<"$manual" || fail "man $name does not show -$option"
done
for option in $(/usr/sbin/$name -h 2>&1 | sed -n 's/^  -\([a-z0-9-]*\).*/\1/p'); do
  env="ZENTRIK_UI_SERVER_$(printf '%s' "$option" | tr 'a-z-' 'A-Z_')"
  grep -q "^#$env=" /etc/default/$name || fail "/etc/default/$name does not list $env"
done

if command -v systemd-analyze >/dev/null; then
  echo "== systemd-analyze verify"
  systemd-analyze verify /lib/systemd/system/$name.service /lib/systemd/system/$name-tls.service ||
    fail "systemd-analyze verify"
fi

echo "== the installed server serves the demo"
app="$(mktemp -d)"
log="$app.log"
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$app" "$log"
}
trap cleanup EXIT
cp demo/* "$app/"
chmod 755 "$app"
chmod 644 "$app"/*
# A port nothing listens on.
while :; do
  port=$((20000 + RANDOM % 40000))
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || break
done
# The unit's way: the default file's settings in the environment, the
# account's identity. Only the application, the address and the API (which
# has no default and is not reached for the index) are given here.
(
  set -a
  # shellcheck disable=SC1090
  . /etc/default/$name
  set +a
  exec setpriv --reuid=zentrik-controller --regid=zentrik-controller --clear-groups \
    /usr/sbin/$name -app-static-path "$app" -http-host 127.0.0.1 -http-port "$port" \
    -api-hosts http://127.0.0.1:9
) >"$log" 2>&1 &
server_pid=$!
for _ in $(seq 100); do
  grep -q "Listening on:" "$log" && break
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.1
done
headers="$(curl -sS -D - -o "$app.index" "http://127.0.0.1:$port/" || true)"
# What the server said, whatever follows: a server that did not start says why here.
sed 's/^/    /' "$log"
cmp -s "$app.index" "$app/index.html" || fail "the installed server did not serve the demo's index"
grep -qi "^Content-Security-Policy: default-src 'self'" <<<"$headers" || fail "no default CSP header"
grep -qi "^Set-Cookie: csrf_token=.*; Secure" <<<"$headers" || fail "no Secure csrf_token cookie (default mode)"
owner="$(ps -o uid= -p "$server_pid" | tr -d ' ' || true)"
[ "$owner" = "$(id -u zentrik-controller)" ] || fail "the server ran as uid '$owner'"
rm -f "$app.index"
kill "$server_pid"
wait "$server_pid" 2>/dev/null || true
server_pid=""

echo "== remove and purge"
dpkg -r $name
[ ! -e /usr/sbin/$name ] || fail "the binary is left after remove"
expect_file /etc/default/$name
dpkg -P $name
[ ! -e /etc/default/$name ] || fail "the default file is left after purge"
getent passwd zentrik-controller >/dev/null || fail "the account went with the package"

if [ "$failures" -ne 0 ]; then
  echo "test-package: $failures check(s) failed" >&2
  exit 1
fi
echo "test-package: all checks passed"
