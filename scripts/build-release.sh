#!/usr/bin/env bash
# Builds the release binaries (the server, tessavi-hash-password and the demo's upstream
# tessavi-demo-upstream) in build-release/, as the demo runs them and as the README's recipe
# builds them. Warnings are shown, not fatal, so that another compiler version never stops a
# user; the test command sets TESSAVI_WERROR=ON.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cmake -S "$root" -B "$root/build-release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSAVI_TESTS=OFF \
  -DTESSAVI_WERROR="${TESSAVI_WERROR:-OFF}" >/dev/null
ninja -C "$root/build-release" tessavi tessavi-hash-password tessavi-demo-upstream
