#!/usr/bin/env bash
# The shared library's dynamic symbol table holds exactly the entry points:
# the names in the export map, which are the functions the public header
# declares for export. Nothing missing, nothing else, and each is a function.
set -euo pipefail
lib=$1 map=$2 header=${3:-$(dirname "$0")/../include/do418z.h}
expected=$(sed -n '/global:/,/local:/p' "$map" | grep -o '[A-Za-z_][A-Za-z_0-9]*;' | tr -d ';' | sort)
actual=$(nm -D --defined-only "$lib" | awk '{print $NF}' | sort)
if [ "$expected" != "$actual" ]; then
  echo "exported symbols differ from $map:"
  diff <(echo "$expected") <(echo "$actual") || true
  exit 1
fi
notFunctions=$(nm -D --defined-only "$lib" | awk '$2 != "T" {print $NF}')
if [ -n "$notFunctions" ]; then
  echo "exported symbols that are not functions: $notFunctions"
  exit 1
fi
declared=$(grep -o '^DO418Z_EXPORT [^(]*(' "$header" | sed 's/($//' | awk '{print $NF}' | sort)
if [ "$declared" != "$expected" ]; then
  echo "the export map differs from the entry points declared in $header:"
  diff <(echo "$declared") <(echo "$expected") || true
  exit 1
fi
echo "exported symbols: $(echo "$actual" | wc -l) entry points, nothing else"
