#!/usr/bin/env bash
# The dashboard at fleet scale in headless Chromium (bench/dashboard.mjs): load, tab switch,
# search keystroke and refresh figures at 1000 and 10000 channels, on the release service with a
# private MariaDB, in a network namespace of its own. Goals at 10000 channels: load to rows
# <= 1.5 s; a tab switch or a search keystroke <= 300 ms from the input to the end of the next
# frame (median); no long task over 200 ms in a list refresh.
#
#   bench/dashboard.sh [N...]                         default: 1000 10000
#   BENCH_BASELINE_REF=8ce8635 bench/dashboard.sh     also the page of that commit, for comparison
set -euo pipefail
bench_name=dashboard
bench_targets=(tessavi tessavi-hash-password)
if [[ -z ${TESSAVI_BENCH_INSIDE:-} ]]; then
  "$(dirname "$0")/../scripts/install-deps.sh" --test
fi
source "$(dirname "$0")/lib.sh"
bench_enter "$@"

TESSAVI_BIN=${TESSAVI_BENCH_SERVER:-$bench_build/src/tessavi} \
  TESSAVI_HASH_PASSWORD=$bench_build/tessavi-hash-password \
  TESSAVI_ARTIFACTS=$out \
  node bench/dashboard.mjs "$@" | tee "$out/dashboard.txt"
