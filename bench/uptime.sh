#!/usr/bin/env bash
# The store's rollups and retention: a private MariaDB with CHANNELS channels (default 10000) and
# a store initialised by `tessavi --init-store`, then
#   write     results written per second by the batched writer (bench/store_write.cpp: WRITES
#             results, default 200000, added at once; raw rows and both rollups per batch, and
#             for comparison the raw rows alone);
#   uptime    GET /api/channels/uptime?window=30d (and 24h, 7d) against 30 days of daily and 8 days
#             of hourly rollups at one result per channel every 5 minutes (288 a day), seeded
#             straight into the store: the median of 20 requests, one after another, each timed
#             by curl;
#   bytes     bytes on disk per raw result and per rollup row (information_schema after ANALYZE
#             TABLE: data plus indexes), with RAW_DAYS (default 1) days of raw results seeded once
#             the service has stopped.
# Each uptime window is also timed as the statement alone, run by hand in the mariadb client (the
# median of 5), to tell the database's time from the service's.
# Goals: >= 20,000 results/s; the 30-day answer for 10,000 channels in <= 300 ms.
#
# BUFFER_POOL (e.g. 1G) resizes the bench server's InnoDB buffer pool (32 MiB by
# scripts/mariadb.sh) before anything is seeded, for figures with a production-like pool; the
# summary lines name it. WRITES=0 leaves the write figures out.
#
#   [BUFFER_POOL=1G] bench/uptime.sh [CHANNELS] [WRITES] [RAW_DAYS]
set -euo pipefail
bench_name=uptime
bench_targets=(tessavi tessavi-hash-password tessavi-mint-cookie tessavi-bench-store-write)
source "$(dirname "$0")/lib.sh"
bench_enter "$@"
channels=${1:-10000}
writes=${2:-200000}
raw_days=${3:-1}
store=tessavi_store

bench_db_start
pool=32M
if [[ -n ${BUFFER_POOL:-} ]]; then
  pool=$BUFFER_POOL
  echo "SET GLOBAL innodb_buffer_pool_size = $(numfmt --from=iec "$pool")" | bench_sql
  # The resize runs in the background: wait until the server reports it done.
  for _ in $(seq 1 300); do
    echo "SHOW STATUS LIKE 'Innodb_buffer_pool_resize_status'" | bench_sql -N | grep -q -i "completed\|^[^ ]*\s*$" && break
    sleep 0.1
  done
fi
echo "buffer pool: $(echo 'SELECT @@innodb_buffer_pool_size' | bench_sql -N | numfmt --to=iec)"
bench_seed_relay_channels "$channels"
echo "CREATE DATABASE $store; GRANT ALL ON $store.* TO 'tessavi'@'127.0.0.1';" | bench_sql
store_env=(DB_HOST=127.0.0.1 DB_PORT=$bench_db_port DB_USER=tessavi DB_PASSWORD=bench-pw
  DB_NAME=quenlo_v2 SESSION_SECRET=$bench_secret STORE_DB=$store)
env "${store_env[@]}" "$bench_build/src/tessavi" --init-store >"$out/init-store.txt"

# Writes.
if ((writes > 0)); then
"$bench_build/bench/tessavi-bench-store-write" 127.0.0.1 "$bench_db_port" tessavi bench-pw \
  "$store" "$writes" "$channels" >"$out/write.txt"
read -r written write_seconds per_second <"$out/write.txt"
echo "write: $written results in $write_seconds s: $per_second/s (raw rows and rollups)"
wipe() {
  echo "DELETE FROM $store.probe_results; DELETE FROM $store.rollup_hourly;
        DELETE FROM $store.rollup_daily;" | bench_sql
}
wipe
"$bench_build/bench/tessavi-bench-store-write" 127.0.0.1 "$bench_db_port" tessavi bench-pw \
  "$store" "$writes" "$channels" raw >"$out/write-raw.txt"
read -r _ raw_seconds raw_per_second <"$out/write-raw.txt"
echo "write: $written results in $raw_seconds s: $raw_per_second/s (raw rows only)"
wipe
fi

# Seeding: rollups as 288 results a day per channel would make them (12 an hour), one failure
# in 24, latencies over three buckets; raw results at one per channel every 5 minutes.
now=$(date +%s)
hist_cols="lat_0, lat_1, lat_2, lat_3, lat_4, lat_5, lat_6, lat_7, lat_8"
echo "USE $store; INSERT INTO $store.rollup_daily (channel_id, start, probes, failures, apart, $hist_cols)
      SELECT c.seq, $((now - now % 86400)) - d.seq * 86400, 288, 12, 2, 0, 100, 120, 56, 0, 0,
             0, 0, 0
      FROM seq_1_to_${channels} c, seq_0_to_29 d;" | bench_sql
echo "USE $store; INSERT INTO $store.rollup_hourly (channel_id, start, probes, failures, apart, $hist_cols)
      SELECT c.seq, $((now - now % 3600)) - h.seq * 3600, 12, IF(h.seq % 2, 1, 0), 0, 0, 4, 5,
             2, 0, 0, 0, 0, 0
      FROM seq_1_to_${channels} c, seq_0_to_191 h;" | bench_sql

bench_server_start_store() {
  env "${store_env[@]}" "$bench_build/src/tessavi" >"$out/tessavi.stdout" 2>"$out/tessavi.stderr" &
  tessavi=$!
  bench_pids+=("$tessavi")
  bench_wait_http http://127.0.0.1:8080/static/css/style.css
}
bench_server_start_store
cookie=$(bench_cookie)
rss_before=$(bench_rss_anon "$tessavi")
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
declare -A took first
# The first answer of each window reads the whole window; the store's thread then keeps a summary
# of its past periods, and later answers read only the current period besides.
for window in 30d 7d 24h; do
  url="http://127.0.0.1:8080/api/channels/uptime?window=$window"
  first[$window]=$(curl -s -o "$out/answer-$window.json" -w '%{time_total}\n' -H "Cookie: $cookie" "$url" |
    awk '{ print $1 * 1000 }')
  if ! head -c 22 "$out/answer-$window.json" | grep -q '^{"data":{"channels":{"'; then
    echo "uptime.sh: unexpected answer: $(head -c 200 "$out/answer-$window.json")" >&2
    exit 1
  fi
done
sleep 10
load_uptime=$(bench_load)
for window in 30d 7d 24h; do
  url="http://127.0.0.1:8080/api/channels/uptime?window=$window"
  curl -s -H "Cookie: $cookie" "$url" >"$out/answer-$window-later.json"
  cmp -s "$out/answer-$window.json" "$out/answer-$window-later.json" ||
    { echo "uptime.sh: the $window answer changed between the first and a later request" >&2; exit 1; }
  for _ in $(seq 1 20); do
    curl -s -o /dev/null -w '%{time_total}\n' -H "Cookie: $cookie" "$url"
  done | awk '{ print $1 * 1000 }' | median >"$out/took-$window.txt"
  took[$window]=$(cat "$out/took-$window.txt")
  echo "uptime $window: ${took[$window]} ms (median of 20; the first answer ${first[$window]} ms), $(wc -c <"$out/answer-$window.json") bytes, $load_uptime"
done

# The statements alone, as the service sends them, by hand (the client's start and the transfer
# of 10,000 rows included).
sums="SUM(probes), SUM(failures), SUM(apart)"
for prefix in lat_ ttft_ tps_; do
  for i in 0 1 2 3 4 5 6 7 8; do sums+=", SUM($prefix$i)"; done
done
declare -A by_hand
for window in 30d 7d 24h; do
  case $window in
  30d) query="FROM $store.rollup_daily WHERE start >= $((now - now % 86400 - 29 * 86400))" ;;
  7d) query="FROM $store.rollup_daily WHERE start >= $((now - now % 86400 - 6 * 86400))" ;;
  24h) query="FROM $store.rollup_hourly WHERE start >= $((now - now % 3600 - 23 * 3600))" ;;
  esac
  for _ in 1 2 3 4 5; do
    begin=$(date +%s%N)
    echo "SELECT channel_id, $sums $query GROUP BY channel_id" | bench_sql -N >/dev/null
    echo $((($(date +%s%N) - begin) / 1000000))
  done | median >"$out/by-hand-$window.txt"
  by_hand[$window]=$(cat "$out/by-hand-$window.txt")
  echo "uptime $window, the statement by hand: ${by_hand[$window]} ms (median of 5)"
done
# For comparison: the 30-day statement with fewer sums (the counts and the latency buckets only).
narrow="SUM(probes), SUM(failures), SUM(apart)"
for i in 0 1 2 3 4 5 6 7 8; do narrow+=", SUM(lat_$i)"; done
for _ in 1 2 3 4 5; do
  begin=$(date +%s%N)
  echo "SELECT channel_id, $narrow FROM $store.rollup_daily
        WHERE start >= $((now - now % 86400 - 29 * 86400)) GROUP BY channel_id" | bench_sql -N >/dev/null
  echo $((($(date +%s%N) - begin) / 1000000))
done | median >"$out/by-hand-30d-narrow.txt"
echo "uptime 30d, 12 sums instead of 30, by hand: $(cat "$out/by-hand-30d-narrow.txt") ms (median of 5)"
echo "the service's anonymous memory: $rss_before MiB before the first answer, $(bench_rss_anon "$tessavi") MiB after them"

# The raw results only now: the uptime route never reads them, and an instance started with
# millions of them would first read them back (see the note in bench/RESULTS.md).
kill "$tessavi"
wait "$tessavi" || true
per_day=288
for ((day = 0; day < raw_days; day++)); do
  echo "USE $store; INSERT INTO $store.probe_results (origin, channel_id, time, kind, class, ok, ms, ttft_ms,
          tokens_per_second, message)
        SELECT '0123456789abcdef', c.seq, $now - ($day * $per_day + t.seq) * 300, 'probe',
               IF(t.seq % 24, 'ok', 'upstream'), IF(t.seq % 24, 1, 0), 200 + (c.seq * t.seq) % 900,
               NULL, NULL, IF(t.seq % 24, '', '上游返回 502')
        FROM seq_1_to_${channels} c, seq_0_to_$((per_day - 1)) t;" | bench_sql
done
echo "ANALYZE TABLE $store.probe_results, $store.rollup_hourly, $store.rollup_daily;" |
  bench_sql >/dev/null
echo "SELECT TABLE_NAME, TABLE_ROWS, DATA_LENGTH + INDEX_LENGTH,
             ROUND((DATA_LENGTH + INDEX_LENGTH) / TABLE_ROWS, 1)
      FROM information_schema.TABLES WHERE TABLE_SCHEMA = '$store'
        AND TABLE_NAME IN ('probe_results', 'rollup_hourly', 'rollup_daily')" |
  bench_sql -N | tee "$out/bytes.tsv"
raw_bytes=$(awk '$1 == "probe_results" { print $4 }' "$out/bytes.tsv")

verdict() { awk -v a="$1" -v b="$2" -v up="$3" 'BEGIN { print ((up ? a >= b : a <= b) ? "met" : "missed") }'; }
if ((writes > 0)); then
  bench_summary "store results written/s" "$per_second" ">= 20000" "$(verdict "$per_second" 20000 1)" ""
fi
bench_summary "uptime 30d, $channels channels (buffer pool $pool)" "${took[30d]} ms (first answer ${first[30d]} ms, statement by hand ${by_hand[30d]} ms)" \
  "<= 300 ms" "$(verdict "${took[30d]}" 300 0)" "$load_uptime"
bench_summary "bytes per raw result" "$raw_bytes" "(figure)" "—" ""
