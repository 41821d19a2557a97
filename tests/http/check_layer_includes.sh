#!/bin/bash
# Checks that the sources of one folder of the HTTP platform include nothing
# but the common helpers, the platform's interface (http/*.hpp) and the
# folders given after it (its own and those of the layers below it).
# Usage: check_layer_includes.sh FOLDER [ALLOWED_SUBFOLDER...]
set -u
folder=$1
shift
allowed='^(common/[^/]+|http/[^/]+'
for sub in "$@"; do allowed+="|http/$sub/[^/]+"; done
allowed+=')$'
status=0
for file in "$folder"/*.hpp "$folder"/*.cpp; do
  [ -e "$file" ] || continue
  while IFS= read -r line; do
    target=${line#*\"}
    target=${target%%\"*}
    if ! [[ $target =~ $allowed ]]; then
      echo "$file: includes \"$target\", outside its layer and those below it"
      status=1
    fi
  done < <(grep -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file")
done
exit $status
