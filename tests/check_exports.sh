#!/usr/bin/env bash
# The shared library's dynamic symbol table holds exactly the entry points
# listed in the export map: nothing missing, nothing else.
set -euo pipefail
lib=$1 map=$2
expected=$(sed -n '/global:/,/local:/p' "$map" | grep -o '[A-Za-z_][A-Za-z_0-9]*;' | tr -d ';' | sort)
actual=$(nm -D --defined-only "$lib" | awk '{print $NF}' | sort)
if [ "$expected" != "$actual" ]; then
  echo "exported symbols differ from $map:"
  diff <(echo "$expected") <(echo "$actual") || true
  exit 1
fi
echo "exported symbols: $(echo "$actual" | wc -l) entry points, nothing else"
