#!/usr/bin/env bash
# GET /metrics over 10,000 channels, against the build before the cheap scrape, in one run: a
# private MariaDB with COUNT channels (default 10000) and three interleaved rounds (the order
# turned each round) of each build started afresh, then
#   uncached  three scrapes that each read the channels from the database (5.5 s apart, past the
#             interval during which a reading serves later scrapes; the build before reads at
#             every scrape): the time curl waits for the whole answer, and the memory the scrape
#             takes on top of what the process held just before it (its peak resident set, reset
#             through /proc/PID/clear_refs, minus the resident set before the request);
#   cached    twenty scrapes right after a reading, one after another (median time);
# and for each build the lines a scrape adds to standard output (the request log's one line, plus
# the statement log's entry of the build before) and the answer's size. Every figure
# is the median of the three rounds. Goals: an uncached scrape in <= 50 ms and <= 5 MiB.
#
# The services run with glibc's mmap threshold fixed at 64 KiB (GLIBC_TUNABLES), so that every
# big buffer of a scrape is mapped for it and unmapped after it: otherwise memory that malloc kept
# from an earlier scrape would serve the next one unseen.
#
#   bench/scrape.sh [COUNT] [REVISION]      defaults: 10000 channels, d724382
#   TESSAVI_BENCH_BEFORE=/path/to/tessavi bench/scrape.sh    another binary as "before"
set -euo pipefail
bench_name=scrape
bench_targets=(tessavi tessavi-hash-password)
source "$(dirname "$0")/lib.sh"
count=${1:-10000}
revision=${2:-d724382}
bench_before "$revision"
bench_enter "$@"
after_bin=$bench_build/src/tessavi
token=bench-metrics-token-0123456789
export METRICS_TOKEN=$token
export GLIBC_TUNABLES=glibc.malloc.mmap_threshold=65536

bench_db_start
bench_seed_relay_channels "$count"
base=http://127.0.0.1:8080

scrape_seconds() {
  curl -s -o "$out/last-scrape.txt" -w '%{time_total}\n' -H "Authorization: Bearer $token" \
    "$base/metrics"
}
kib() { awk -v k="$2" '$1 == k ":" { print $2 }' "/proc/$1/status"; }

# One uncached scrape: its seconds and the MiB it took above the resident set before it.
uncached() {
  echo 5 >"/proc/$tessavi/clear_refs"
  local rss0 took hwm
  rss0=$(kib "$tessavi" VmRSS)
  took=$(scrape_seconds)
  hwm=$(kib "$tessavi" VmHWM)
  awk -v t="$took" -v a="$rss0" -v b="$hwm" 'BEGIN { printf "%.1f %.2f\n", t * 1000, (b - a) / 1024 }'
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

: >"$out/figures.tsv"
run() {
  local round=$1 build=$2 bin
  [[ $build == before ]] && bin=$before_bin || bin=$after_bin
  TESSAVI_BENCH_SERVER=$bin bench_server_start
  local load
  load=$(bench_load)
  sleep 1
  local i line_ms line_mib ms=() mib=()
  for i in 1 2 3; do
    sleep 5.5
    read -r line_ms line_mib <<<"$(uncached)"
    ms+=("$line_ms")
    mib+=("$line_mib")
  done
  local bytes
  bytes=$(stat -c %s "$out/last-scrape.txt")
  grep -q '^tessavi_channels{status="1"}' "$out/last-scrape.txt" ||
    { echo "scrape.sh: $build: no channel figures in the scrape" >&2; exit 1; }
  # The standard output lines (request and statement logs) of twenty scrapes one after another.
  local lines0 lines1 cached
  lines0=$(wc -l <"$out/tessavi.stdout")
  cached=$(for i in $(seq 1 20); do scrape_seconds; done | median)
  lines1=$(wc -l <"$out/tessavi.stdout")
  local ms_median mib_median
  ms_median=$(printf '%s\n' "${ms[@]}" | median)
  mib_median=$(printf '%s\n' "${mib[@]}" | median)
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$round" "$build" "$ms_median" "$mib_median" \
    "$(awk -v c="$cached" 'BEGIN { printf "%.1f", c * 1000 }')" \
    "$(awk -v a="$lines0" -v b="$lines1" 'BEGIN { printf "%.2f", (b - a) / 20 }')" "$bytes" \
    "$load" >>"$out/figures.tsv"
  printf '  round %s %-6s uncached %s ms (%s), %s MiB (%s); cached %s ms\n' "$round" "$build" \
    "$ms_median" "${ms[*]}" "$mib_median" "${mib[*]}" \
    "$(awk -v c="$cached" 'BEGIN { printf "%.1f", c * 1000 }')"
  kill "$tessavi"
  wait "$tessavi" || true
}

printf 'scrape.sh: %s channels, before = %s, %s cores\n' "$count" "$revision" "$(nproc)"
orders=("before after" "after before" "before after")
for round in 1 2 3; do
  for build in ${orders[round - 1]}; do
    run "$round" "$build"
  done
done

fig() { awk -F'\t' -v b="$1" -v c="$2" '$2 == b { print $c }' "$out/figures.tsv" | median; }
loads() { awk -F'\t' -v b="$1" '$2 == b { printf "%s%s", sep, $8; sep = "; " }' "$out/figures.tsv"; }
echo
printf '%-7s %14s %14s %12s %18s %12s\n' build "uncached ms" "uncached MiB" "cached ms" \
  "stdout lines/scrape" "answer bytes"
for build in before after; do
  printf '%-7s %14s %14s %12s %18s %12s\n' "$build" "$(fig $build 3)" "$(fig $build 4)" \
    "$(fig $build 5)" "$(fig $build 6)" "$(fig $build 7)"
done
ms=$(fig after 3)
mib=$(fig after 4)
bench_summary "scrape: uncached /metrics, $count channels" \
  "$ms ms (before $(fig before 3) ms)" "<= 50 ms" "$(bench_verdict "$ms" "<=" 50)" "$(loads after)"
bench_summary "scrape: its transient memory" "$mib MiB (before $(fig before 4) MiB)" "<= 5 MiB" \
  "$(bench_verdict "$mib" "<=" 5)" "$(loads after)"
