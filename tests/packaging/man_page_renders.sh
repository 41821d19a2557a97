#!/usr/bin/env bash
# The built manual page renders without warnings and shows every option of
# the server's own usage listing.
# usage: man_page_renders.sh SERVER_BINARY MAN_PAGE
set -euo pipefail
server="$1"
page="$2"

warnings="$(mktemp)"
trap 'rm -f "$warnings"' EXIT
rendered="$(LC_ALL=C.UTF-8 MANWIDTH=200 MAN_KEEP_FORMATTING= man --warnings -l "$page" 2>"$warnings" | col -bx)"
if [ -s "$warnings" ]; then
  echo "man reported:" >&2
  cat "$warnings" >&2
  exit 1
fi

# The usage listing: one "  -name" line per option.
listing="$("$server" -h 2>&1 || true)"
names="$(printf '%s\n' "$listing" | sed -n 's/^  -\([a-z0-9-]*\).*/\1/p')"
count="$(printf '%s\n' "$names" | grep -c .)"
if [ "$count" -lt 30 ]; then
  echo "the usage listing names only $count options:" >&2
  printf '%s\n' "$listing" >&2
  exit 1
fi
# What the page shows: option entries ("  -name ...") and variable lines.
shown_names="$(sed -n 's/^ *-\([a-z0-9-]*\)\( .*\)\{0,1\}$/\1/p' <<<"$rendered" | sort -u)"
shown_envs="$(sed -n 's/^ *Environment: \([A-Z0-9_]*\);.*/\1/p' <<<"$rendered" | sort -u)"
missing=0
for name in $(comm -23 <(sort -u <<<"$names") <(printf '%s\n' "$shown_names")); do
  echo "option -$name is not in the page" >&2
  missing=1
done
envs="$(tr 'a-z-' 'A-Z_' <<<"$names" | sed 's/^/ZENTRIK_UI_SERVER_/' | sort -u)"
for env in $(comm -23 <(printf '%s\n' "$envs") <(printf '%s\n' "$shown_envs")); do
  echo "variable $env is not in the page" >&2
  missing=1
done
for heading in NAME SYNOPSIS OPTIONS "TRANSPORT MODES" "EXIT STATUS" FILES; do
  if ! grep -q "^$heading\$" <<<"$rendered"; then
    echo "section $heading is not in the page" >&2
    missing=1
  fi
done
[ "$missing" -eq 0 ] && echo "all $count options of the usage listing are in the page"
exit "$missing"
