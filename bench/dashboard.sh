#!/usr/bin/env bash
# The dashboard at fleet scale in headless Chromium (bench/dashboard.mjs): load, tab switch,
# search keystroke and refresh figures at 1000, 10000 and 50000 channels, on the release service
# with a private MariaDB, in a network namespace of its own; page loads in interleaved rounds.
# Goals at 10000 channels: the first rows within 0.5 s of the list answer's arrival, every row
# reachable within 1.5 s of load, no task over 100 ms while loading, a tab switch or a search
# keystroke <= 100 ms from the input to the end of the next frame (medians); at 50000 channels no
# task over 200 ms.
#
#   bench/dashboard.sh [N...]                         default: 1000 10000 50000
#   BENCH_BASELINE_REF=d724382 bench/dashboard.sh     also the page of that commit, for comparison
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
