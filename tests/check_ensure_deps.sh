#!/usr/bin/env bash
# The two package sets of scripts/ensure-deps: what the demo installs
# (--build) holds what building and scanning need and none of the tests'
# browser, eSCL client, PDF tools, node or fuzzing compiler; the full set
# (scripts/test) holds all of that besides. The demo asks for the first.
set -euo pipefail
root=${1:-$(dirname "$0")/..}
fail() { echo "check_ensure_deps: $*" >&2; exit 1; }

build=$("$root/scripts/ensure-deps" --build --list)
all=$("$root/scripts/ensure-deps" --list)
has() { printf '%s\n' "$1" | grep -qx -- "$2"; }

for p in cmake g++ libpng-dev libjpeg-dev libtiff-dev libcairo2-dev libgtest-dev libcpp-httplib-dev; do
  has "$build" "$p" || fail "the build set lacks $p"
done
for p in chromium fonts-dejavu-core sane-airscan poppler-utils nodejs npm clang-14 libclang-rt-14-dev; do
  has "$build" "$p" && fail "the build set holds $p, which only the tests use"
done
while read -r p; do
  has "$all" "$p" || fail "the full set lacks $p of the build set"
done <<<"$build"
for p in chromium fonts-dejavu-core sane-airscan poppler-utils clang-14; do
  has "$all" "$p" || fail "the full set lacks $p"
done
grep -q '^scripts/ensure-deps --build$' "$root/scripts/demo" || fail "scripts/demo does not ask for the build set alone"
echo "check_ensure_deps: the build set and the full set are as they should be"
