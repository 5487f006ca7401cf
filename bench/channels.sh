#!/usr/bin/env bash
# The channel list: wrk against GET /api/channels of the release service, signed in (every
# request also passes the access gate's account lookup), with 1000 channels in a private
# MariaDB; next to it the database's own limit for the same statement, issued by
# bench/raw_query.cpp over 20 connections with every row fetched (goal: ours >= 0.8 x raw);
# then the encoding time of 1000 records on their own (goal: under 1 ms).
#
#   bench/channels.sh [SECONDS] [CONNECTIONS]     defaults: 10 s, 64 connections, 2 wrk threads
set -euo pipefail
bench_name=channels
bench_targets=(tessavi tessavi-hash-password tessavi-mint-cookie tessavi-bench-channels-json
  tessavi-bench-raw-query)
source "$(dirname "$0")/lib.sh"
bench_enter "$@"
seconds=${1:-10}
connections=${2:-64}

bench_db_start
bench_seed_relay_channels 1000
bench_server_start
cookie=$(bench_cookie)
url=http://127.0.0.1:8080/api/channels
curl -s -H "Cookie: $cookie" "$url" >"$out/answer.json"
if ! head -c 11 "$out/answer.json" | grep -q '^{"data":\[{'; then
  echo "channels.sh: unexpected answer: $(head -c 200 "$out/answer.json")" >&2
  exit 1
fi
count=$(grep -o '"created_time"' "$out/answer.json" | wc -l)
idle=$(bench_hwm "$tessavi")

load_raw=$(bench_load)
"$bench_build/bench/tessavi-bench-raw-query" 127.0.0.1 "$bench_db_port" tessavi bench-pw quenlo_v2 \
  20 "$seconds" >"$out/raw.txt"
raw() { awk -v k="$1" '$1 == k { print $2 }' "$out/raw.txt"; }

wrk -t2 -c"$connections" -d2s -H "Cookie: $cookie" "$url" >/dev/null  # warm-up
load=$(bench_load)
bench_profile_start list
bench_wrk list -t2 -c"$connections" -d"${seconds}s" -H "Cookie: $cookie" "$url"
bench_profile_stop list
peak=$(bench_hwm "$tessavi")
ratio=$(bench_ratio "$(bench_rps list)" "$(raw statements/s)")

"$bench_build/bench/tessavi-bench-channels-json" --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true --benchmark_format=csv 2>/dev/null >"$out/json.csv"
# Median real time of one encoding of 1000 records, in microseconds.
encode_us=$(awk -F, '$1 ~ /^"RowsArray\/1000_median"/ { printf "%.0f", $3 }' "$out/json.csv")
answer_us=$(awk -F, '$1 ~ /^"ListAnswer\/1000_median"/ { printf "%.0f", $3 }' "$out/json.csv")

printf '\nGET /api/channels (%s channels, %s bytes), %s cores\n' \
  "$count" "$(stat -c %s "$out/answer.json")" "$(nproc)"
printf '%-34s %12s %10s %10s  %s\n' "" "requests/s" "p50 ms" "p99 ms" "load before"
printf '%-34s %12s %10s %10s  %s\n' "tessavi, wrk -t2 -c$connections -d${seconds}s" \
  "$(bench_rps list)" "$(bench_p list 50)" "$(bench_p list 99)" "$load"
printf '%-34s %12s %10s %10s  %s\n' "raw statement, 20 connections" \
  "$(raw statements/s)" "$(raw p50_ms)" "$(raw p99_ms)" "$load_raw"
echo "ratio tessavi/raw: $ratio (goal >= 0.8)"
echo "encoding 1000 records: $encode_us us, whole answer $answer_us us (goal < 1000 us)"
echo "tessavi VmHWM: idle $idle MiB, after the load $peak MiB"

bench_summary "channels: requests/s ours/raw statement" "$ratio ($(bench_rps list) vs $(raw statements/s); p99 $(bench_p list 99) ms)" ">= 0.8" "$(bench_verdict "$ratio" ">=" 0.8)" "$load"
bench_summary "channels: JSON of 1000 records" "$answer_us us" "< 1000 us" "$(bench_verdict "$answer_us" "<=" 1000)" "$load"
bench_summary "memory: VmHWM after channel list load" "$peak MiB" "< 30 MiB" "$(bench_verdict "$peak" "<=" 30)" "$load"
