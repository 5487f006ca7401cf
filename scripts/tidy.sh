#!/usr/bin/env bash
# Runs clang-tidy-19 with the repository's .clang-tidy over every source file of src/, without
# precompiled headers (build-tidy/ is only configured, never built). Any finding fails the run.
#   scripts/tidy.sh [regex]   only the files of src/ whose path matches regex
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cmake -S "$root" -B "$root/build-tidy" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSAVI_TESTS=OFF \
  -DTESSAVI_PCH=OFF -DTESSAVI_VERIFY_HEADERS=OFF -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
# g++'s own warning options (-Wshadow=local) are unknown to clang.
run-clang-tidy-19 -quiet -p "$root/build-tidy" -j"$(nproc)" -extra-arg=-Wno-unknown-warning-option \
  "^$root/src/${1:-}"
