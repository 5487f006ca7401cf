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
# TESSAVI_BENCH_PROFILE=1 keeps a CPU profile of each round's twenty cached scrapes (bench/lib.sh;
# such a run's figures are not the benchmark's).
#
# The services run with glibc's mmap threshold fixed at 64 KiB (GLIBC_TUNABLES), so that every
# big buffer of a scrape is mapped for it and unmapped after it: otherwise memory that malloc kept
# from an earlier scrape would serve the next one unseen.
#
#   bench/scrape.sh [COUNT] [REVISION]      defaults: 10000 channels, d724382
#   TESSAVI_BENCH_BEFORE=/path/to/tessavi bench/scrape.sh    another binary as "before"
#   TESSAVI_BENCH_SCRAPE_FIGURES=1 bench/scrape.sh [COUNT]   every channel with its figures
#
# With TESSAVI_BENCH_SCRAPE_FIGURES=1 only this tree's build runs (three rounds; REVISION is not
# built; a binary named in TESSAVI_BENCH_BEFORE, which must have the figures too, runs as
# "before" in the interleaved rounds as without the option), every channel points at tessavi-bench-stream-upstream (bench/stream_upstream.cpp) in
# its "ratelimit" mode, whose answers all carry the four x-ratelimit-* headers, and in every
# round, after the service starts and before the scrapes, each channel is probed once
# (GET /api/channel/:id/test) and measured once (POST /api/channel/:id/speed: a stream of
# FIGURES_TOKENS tokens, default 32, at 2000/s after 5 ms), FIGURES_PARALLEL curl processes
# (default 4) of 300 parallel transfers each. The scrapes must then hold the rate-limit gauges
# (tessavi_channel_ratelimit_*) and the measurement's gauges (tessavi_channel_ttft_seconds,
# tessavi_channel_output_tokens_per_second) for every channel; the seconds the probes and the
# measurements took are printed with each round.
#
# TESSAVI_BENCH_SCRAPE_STORE=1 (with TESSAVI_BENCH_SCRAPE_FIGURES=1) runs the services with a
# store (STORE_DB, made by `tessavi --init-store` of this tree): the probes' and measurements'
# results go into its rollups, and each round waits (up to 150 s) until the store thread's reading
# of the last day (once a minute) gives tessavi_channel_uptime_ratio for every channel, which the
# scrapes must then hold too.
set -euo pipefail
bench_name=scrape
bench_targets=(tessavi tessavi-hash-password)
with_figures=${TESSAVI_BENCH_SCRAPE_FIGURES:-}
with_store=${TESSAVI_BENCH_SCRAPE_STORE:-}
if [[ -n $with_store && -z $with_figures ]]; then
  echo "scrape.sh: TESSAVI_BENCH_SCRAPE_STORE needs TESSAVI_BENCH_SCRAPE_FIGURES" >&2
  exit 1
fi
[[ -n $with_figures ]] && bench_targets+=(tessavi-mint-cookie tessavi-bench-stream-upstream)
source "$(dirname "$0")/lib.sh"
count=${1:-10000}
revision=${2:-d724382}
[[ -n $with_figures && -z ${TESSAVI_BENCH_BEFORE:-} ]] || bench_before "$revision"
bench_enter "$@"
after_bin=$bench_build/src/tessavi
token=bench-metrics-token-0123456789
export METRICS_TOKEN=$token
export GLIBC_TUNABLES=glibc.malloc.mmap_threshold=65536

bench_db_start
bench_seed_relay_channels "$count"
base=http://127.0.0.1:8080

figures_tokens=${FIGURES_TOKENS:-32}
figures_parallel=${FIGURES_PARALLEL:-4}
if [[ -n $with_figures ]]; then
  # The probes and measurements all come from 127.0.0.1: the default bound per client address
  # (256) would refuse most of 300 parallel transfers from each curl.
  export MAX_CONNECTIONS_PER_CLIENT=4096
  log=$out/stream_upstream.stdout
  "$bench_build/bench/tessavi-bench-stream-upstream" 0 5 "$figures_tokens" 2000 ratelimit \
    >"$log" 2>&1 &
  bench_pids+=("$!")
  for _ in $(seq 1 100); do
    grep -q '^listening on ' "$log" && break
    sleep 0.05
  done
  upstream=$(sed -n 's/^listening on //p' "$log" | head -n1)
  [[ -n $upstream ]] || { echo "scrape.sh: the stream upstream did not start" >&2; exit 1; }
  echo "USE quenlo_v2; UPDATE channels SET base_url = '$upstream';" | bench_sql
  cookie=$(bench_cookie)
fi
if [[ -n $with_store ]]; then
  echo "CREATE DATABASE tessavi_store; GRANT ALL ON tessavi_store.* TO 'tessavi'@'127.0.0.1';" |
    bench_sql
  export STORE_DB=tessavi_store
  DB_HOST=127.0.0.1 DB_PORT=$bench_db_port DB_USER=tessavi DB_PASSWORD=bench-pw \
    DB_NAME=quenlo_v2 SESSION_SECRET=$bench_secret "$after_bin" --init-store >"$out/init-store.txt"
fi

# every_channel KIND CURL-ARGS...: GET or POST (by the arguments) /api/channel/ID/KIND for every
# channel, split between $figures_parallel curl processes of 300 parallel transfers; the seconds
# it took. Every answer must report success.
every_channel() {
  local kind=$1 p first last started
  shift
  started=$(date +%s.%N)
  for ((p = 0; p < figures_parallel; p++)); do
    first=$((p * count / figures_parallel + 1))
    last=$(((p + 1) * count / figures_parallel))
    curl -s --parallel --parallel-max 300 -H "Cookie: $cookie" -w '\n' "$@" \
      "$base/api/channel/[$first-$last]/$kind" >"$out/$kind-$p.json" 2>"$out/$kind-$p.stderr" &
  done
  wait
  local ok
  ok=$(cat "$out/$kind"-*.json | grep -o '"success":true' | wc -l)
  ((ok == count)) || {
    echo "scrape.sh: $kind: $ok of $count answers report success" >&2
    grep -h -v '"success":true' "$out/$kind"-*.json | head -n 3 >&2
    exit 1
  }
  awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }'
}

# The per-channel families the figures give, each of which must have a series for every channel.
figure_families=(tessavi_channel_ratelimit_remaining_requests
  tessavi_channel_ratelimit_remaining_tokens tessavi_channel_ratelimit_reset_requests_seconds
  tessavi_channel_ratelimit_reset_tokens_seconds tessavi_channel_ttft_seconds
  tessavi_channel_output_tokens_per_second)
[[ -z $with_store ]] || figure_families+=(tessavi_channel_uptime_ratio)
check_figures() {
  local family n
  for family in "${figure_families[@]}"; do
    n=$(grep -c "^$family{id=\"" "$out/last-scrape.txt" || true)
    ((n == count)) ||
      { echo "scrape.sh: $family has $n series in the scrape, not $count" >&2; exit 1; }
  done
}

scrape_seconds() {
  curl -s -o "$out/last-scrape.txt" -w '%{time_total}\n' -H "Authorization: Bearer $token" \
    "$base/metrics"
}
# Scrapes until the store's last reading of the day holds every channel's uptime.
wait_for_uptime() {
  local _ n=0
  for _ in $(seq 1 300); do
    scrape_seconds >/dev/null
    n=$(grep -c '^tessavi_channel_uptime_ratio{id="' "$out/last-scrape.txt" || true)
    ((n == count)) && return 0
    sleep 0.5
  done
  echo "scrape.sh: the scrape holds $n uptime gauges, not $count" >&2
  exit 1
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
  local load figures=
  load=$(bench_load)
  sleep 1
  if [[ -n $with_figures ]]; then
    local probe_s speed_s
    probe_s=$(every_channel test)
    speed_s=$(every_channel speed -d '')
    figures="; figures: probes ${probe_s} s, measurements ${speed_s} s"
    if [[ -n $with_store ]]; then
      local waited
      waited=$(date +%s)
      wait_for_uptime
      figures+=", uptime gauges after $(($(date +%s) - waited)) s"
    fi
  fi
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
  [[ -z $with_figures ]] || check_figures
  # The standard output lines (request and statement logs) of twenty scrapes one after another.
  local lines0 lines1 cached
  lines0=$(wc -l <"$out/tessavi.stdout")
  bench_profile_start "cached-$build-$round"
  cached=$(for i in $(seq 1 20); do scrape_seconds; done | median)
  bench_profile_stop "cached-$build-$round"
  lines1=$(wc -l <"$out/tessavi.stdout")
  local ms_median mib_median
  ms_median=$(printf '%s\n' "${ms[@]}" | median)
  mib_median=$(printf '%s\n' "${mib[@]}" | median)
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$round" "$build" "$ms_median" "$mib_median" \
    "$(awk -v c="$cached" 'BEGIN { printf "%.1f", c * 1000 }')" \
    "$(awk -v a="$lines0" -v b="$lines1" 'BEGIN { printf "%.2f", (b - a) / 20 }')" "$bytes" \
    "$load" >>"$out/figures.tsv"
  printf '  round %s %-6s uncached %s ms (%s), %s MiB (%s); cached %s ms; %s bytes%s\n' \
    "$round" "$build" "$ms_median" "${ms[*]}" "$mib_median" "${mib[*]}" \
    "$(awk -v c="$cached" 'BEGIN { printf "%.1f", c * 1000 }')" "$bytes" "$figures"
  kill "$tessavi"
  wait "$tessavi" || true
}

builds=(before after)
if [[ -n $with_figures ]]; then
  printf 'scrape.sh: %s channels, every one with its figures%s (this build only), %s cores\n' \
    "$count" "${with_store:+ and a store}" "$(nproc)"
  orders=(after after after)
  builds=(after)
  if [[ -n ${TESSAVI_BENCH_BEFORE:-} ]]; then
    orders=("before after" "after before" "before after")
    builds=(before after)
  fi
else
  printf 'scrape.sh: %s channels, before = %s, %s cores\n' "$count" "$revision" "$(nproc)"
  orders=("before after" "after before" "before after")
fi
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
for build in "${builds[@]}"; do
  printf '%-7s %14s %14s %12s %18s %12s\n' "$build" "$(fig $build 3)" "$(fig $build 4)" \
    "$(fig $build 5)" "$(fig $build 6)" "$(fig $build 7)"
done
ms=$(fig after 3)
mib=$(fig after 4)
if [[ -n $with_figures ]]; then
  was_ms= was_mib=
  if ((${#builds[@]} == 2)); then
    was_ms=" (before $(fig before 3) ms)"
    was_mib=" (before $(fig before 4) MiB)"
  fi
  what="$count channels with every figure${with_store:+ and a store}"
  bench_summary "scrape: uncached /metrics, $what" "$ms ms$was_ms" \
    "<= 50 ms" "$(bench_verdict "$ms" "<=" 50)" "$(loads after)"
  bench_summary "scrape: its transient memory, every figure${with_store:+ and a store}" \
    "$mib MiB$was_mib" "<= 5 MiB" \
    "$(bench_verdict "$mib" "<=" 5)" "$(loads after)"
  exit 0
fi
bench_summary "scrape: uncached /metrics, $count channels" \
  "$ms ms (before $(fig before 3) ms)" "<= 50 ms" "$(bench_verdict "$ms" "<=" 50)" "$(loads after)"
bench_summary "scrape: its transient memory" "$mib MiB (before $(fig before 4) MiB)" "<= 5 MiB" \
  "$(bench_verdict "$mib" "<=" 5)" "$(loads after)"
