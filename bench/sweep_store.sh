#!/usr/bin/env bash
# The channel list while a large fleet is swept, with the store off and on: CHANNELS channels of
# status 1 (default 10000), all pointing at the bench upstream that answers after DELAY_MS
# (default 100), swept with SWEEP_CONCURRENCY probes at a time (default 50, so a sweep lasts about
# CHANNELS x DELAY_MS / CONCURRENCY: 20 s). In each of ROUNDS rounds (default 3) the service is
# started twice, once without a store and once with STORE_DB (tables by `tessavi --init-store`,
# emptied before each start), in alternating order, otherwise with the same settings; once the
# instance has taken the sweep lock, wrk asks for GET /api/channels with the operator's session
# cookie, as open dashboards do (2 threads, 4 connections), for SECONDS (default 10) while the
# sweep runs. Figure: the median over the rounds of wrk's p99 with the store on, against the same
# with it off (goal: at most 1.2 x).
#
#   bench/sweep_store.sh [CHANNELS] [DELAY_MS] [CONCURRENCY] [SECONDS] [ROUNDS]
set -euo pipefail
bench_name=sweep_store
bench_targets=(tessavi tessavi-hash-password tessavi-mint-cookie tessavi-bench-upstream)
source "$(dirname "$0")/lib.sh"
bench_enter "$@"
channels=${1:-10000}
delay=${2:-100}
concurrency=${3:-50}
seconds=${4:-10}
rounds=${5:-3}
store=tessavi_store

bench_upstream_start "$delay" 2
bench_db_start
echo "USE quenlo_v2;
      INSERT INTO channels (id, name, \`key\`, base_url, models, status)
      SELECT seq, CONCAT('bench-', seq), CONCAT('sk-bench-', seq), '$upstream', 'gpt-4o-mini', 1
      FROM seq_1_to_$channels;
      CREATE DATABASE $store; GRANT ALL ON $store.* TO 'tessavi'@'127.0.0.1';" | bench_sql
relay_env=(DB_HOST=127.0.0.1 DB_PORT=$bench_db_port DB_USER=tessavi DB_PASSWORD=bench-pw
  DB_NAME=quenlo_v2 SESSION_SECRET=$bench_secret SWEEP_INTERVAL=6s
  SWEEP_CONCURRENCY=$concurrency)
env "${relay_env[@]}" STORE_DB=$store "$bench_build/src/tessavi" --init-store >"$out/init-store.txt"
cookie=$(bench_cookie)
url=http://127.0.0.1:8080/api/channels

# One measurement: MODE (off or on), ROUND.
measure() {
  local mode=$1 round=$2 name=$1-$2
  local env_now=("${relay_env[@]}")
  if [[ $mode == on ]]; then
    echo "DELETE FROM $store.probe_results; DELETE FROM $store.rollup_hourly;
          DELETE FROM $store.rollup_daily; DELETE FROM $store.events;
          DELETE FROM $store.sweep_memory;" | bench_sql
    env_now+=(STORE_DB=$store)
  fi
  env "${env_now[@]}" "$bench_build/src/tessavi" >"$out/tessavi-$name.stdout" \
    2>"$out/tessavi-$name.stderr" &
  tessavi=$!
  bench_pids+=("$tessavi")
  bench_wait_http http://127.0.0.1:8080/static/css/style.css
  wrk -t2 -c4 -d2s -H "Cookie: $cookie" "$url" >/dev/null # warm-up, before the first tick
  local _
  for _ in $(seq 1 400); do
    grep -q '已取得渠道扫描锁' "$out/tessavi-$name.stderr" && break
    sleep 0.05
  done
  grep -q '已取得渠道扫描锁' "$out/tessavi-$name.stderr" ||
    { echo "sweep_store.sh: no sweep started ($name)" >&2; exit 1; }
  load[$name]=$(bench_load)
  local ticks_before
  ticks_before=$(awk '{ print $14 + $15 }' "/proc/$tessavi/stat")
  bench_wrk "$name" -t2 -c4 -d"${seconds}s" -H "Cookie: $cookie" "$url"
  # The service's own CPU while wrk ran (user and system, in seconds).
  cpu[$name]=$(awk -v b="$ticks_before" -v hz="$(getconf CLK_TCK)" '{ printf "%.1f", ($14 + $15 - b) / hz }' \
    "/proc/$tessavi/stat")
  # The measurement counts only if the first sweep was still running when it ended.
  if grep -q '渠道扫描完成' "$out/tessavi-$name.stderr"; then
    echo "sweep_store.sh: the sweep ended before wrk did ($name): lower CONCURRENCY" >&2
    exit 1
  fi
  for _ in $(seq 1 1200); do
    grep -q '渠道扫描完成' "$out/tessavi-$name.stderr" && break
    sleep 0.05
  done
  sweep[$name]=$(grep -m1 '渠道扫描完成' "$out/tessavi-$name.stderr" | sed -n 's/.*用时 \([0-9.]*\) 秒.*/\1/p')
  kill "$tessavi"
  wait "$tessavi" || true
  if [[ $mode == on ]]; then
    written[$name]=$(echo "SELECT COUNT(*) FROM $store.probe_results" | bench_sql -N)
  fi
  p99[$name]=$(bench_p "$name" 99)
  p50[$name]=$(bench_p "$name" 50)
  rps[$name]=$(bench_rps "$name")
  local per_request
  per_request=$(awk -v c="${cpu[$name]}" -v r="${rps[$name]}" -v s="$seconds" 'BEGIN { printf "%.2f", c * 1000 / (r * s) }')
  printf '%-8s %8s req/s  p50 %8s ms  p99 %8s ms  service CPU %5s s (%s ms a request)  sweep %6s s  %s%s\n' \
    "$name" "${rps[$name]}" "${p50[$name]}" "${p99[$name]}" "${cpu[$name]}" "$per_request" "${sweep[$name]:-?}" \
    "${load[$name]}" \
    "${written[$name]:+, results in the store: ${written[$name]}}"
}

declare -A p99 p50 rps load sweep written cpu
printf 'channel list (%s channels) during a sweep (upstream %s ms, %s at a time), %s cores\n' \
  "$channels" "$delay" "$concurrency" "$(nproc)"
for round in $(seq 1 "$rounds"); do
  if ((round % 2)); then order=(off on); else order=(on off); fi
  for mode in "${order[@]}"; do
    measure "$mode" "$round"
  done
done

median_of() {
  local mode=$1 r
  for r in $(seq 1 "$rounds"); do echo "${p99[$mode-$r]}"; done |
    sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}
off=$(median_of off)
on=$(median_of on)
ratio=$(bench_ratio "$on" "$off")
printf 'p99, median of %s rounds: store off %s ms, store on %s ms: ratio %s\n' "$rounds" "$off" \
  "$on" "$ratio"
bench_summary "sweep: list p99 store on / off ($channels ch, x$concurrency)" \
  "$ratio ($on vs $off ms)" "<= 1.2" "$(bench_verdict "$ratio" "<=" 1.2)" "${load[on-1]}"
