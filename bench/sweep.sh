#!/usr/bin/env bash
# A scheduled sweep of a large fleet: CHANNELS channels of status 1, all pointing at the bench
# upstream that answers after DELAY_MS, swept with SWEEP_CONCURRENCY probes at a time. Figures:
# the sweep's wall time (from its own process-log line) against the ideal,
# channels x delay / concurrency (goal: within 10 % of it), and the channel list's p99 with wrk
# while the sweep runs against the same without one (goal: at most 1.5 x).
#
#   bench/sweep.sh [CHANNELS] [DELAY_MS] [CONCURRENCY] [SECONDS]
#   defaults: 1000 channels, 200 ms, 8 at a time, 10 s per wrk run
set -euo pipefail
bench_name=sweep
bench_targets=(tessavi tessavi-hash-password tessavi-mint-cookie tessavi-bench-upstream)
source "$(dirname "$0")/lib.sh"
bench_enter "$@"
channels=${1:-1000}
delay=${2:-200}
concurrency=${3:-8}
seconds=${4:-10}
ideal=$(awk -v n="$channels" -v d="$delay" -v c="$concurrency" 'BEGIN { printf "%.1f", n * d / 1000 / c }')

bench_upstream_start "$delay"
bench_db_start
echo "USE quenlo_v2;
      INSERT INTO channels (id, name, \`key\`, base_url, models, status)
      SELECT seq, CONCAT('bench-', seq), CONCAT('sk-bench-', seq), '$upstream', 'gpt-4o-mini', 1
      FROM seq_1_to_$channels;" | bench_sql
# The first tick comes one interval after the start: time for the list's baseline before it.
interval=$((seconds + 8))
export SWEEP_INTERVAL=${interval}s SWEEP_CONCURRENCY=$concurrency
bench_server_start
cookie=$(bench_cookie)
url=http://127.0.0.1:8080/api/channels

wrk -t2 -c16 -d2s -H "Cookie: $cookie" "$url" >/dev/null  # warm-up
load_idle=$(bench_load)
bench_wrk idle -t2 -c16 -d"${seconds}s" -H "Cookie: $cookie" "$url"

# The sweep starts right after this instance takes the lock at the first tick.
for _ in $(seq 1 $((interval * 20))); do
  grep -q '已取得渠道扫描锁' "$out/tessavi.stderr" && break
  sleep 0.05
done
grep -q '已取得渠道扫描锁' "$out/tessavi.stderr" || { echo "sweep.sh: no sweep started" >&2; exit 1; }
load_sweep=$(bench_load)
bench_wrk sweeping -t2 -c16 -d"${seconds}s" -H "Cookie: $cookie" "$url"

for _ in $(seq 1 $((channels * delay / concurrency / 10 + 600))); do
  grep -q '渠道扫描完成' "$out/tessavi.stderr" && break
  sleep 0.05
done
line=$(grep -m1 '渠道扫描完成' "$out/tessavi.stderr") || { echo "sweep.sh: the sweep did not end" >&2; exit 1; }
wall=$(sed -n 's/.*用时 \([0-9.]*\) 秒.*/\1/p' <<<"$line")
ok=$(sed -n 's/.*成功 \([0-9]*\) 个.*/\1/p' <<<"$line")
ratio=$(bench_ratio "$wall" "$ideal")
p99_ratio=$(bench_ratio "$(bench_p sweeping 99)" "$(bench_p idle 99)")

printf '\nsweep of %s channels, upstream %s ms, %s at a time, %s cores\n' \
  "$channels" "$delay" "$concurrency" "$(nproc)"
printf '  %s\n' "$line"
printf '  wall %s s, ideal %s s, ratio %s; successes %s\n' "$wall" "$ideal" "$ratio" "$ok"
printf '%-28s %12s %10s %10s  %s\n' "" "requests/s" "p50 ms" "p99 ms" "load before"
printf '%-28s %12s %10s %10s  %s\n' "list, no sweep" "$(bench_rps idle)" "$(bench_p idle 50)" \
  "$(bench_p idle 99)" "$load_idle"
printf '%-28s %12s %10s %10s  %s\n' "list, during the sweep" "$(bench_rps sweeping)" \
  "$(bench_p sweeping 50)" "$(bench_p sweeping 99)" "$load_sweep"

bench_summary "sweep: wall / ideal ($channels ch, ${delay} ms, x$concurrency)" \
  "$ratio ($wall s vs $ideal s; $ok ok)" "<= 1.1" "$(bench_verdict "$ratio" "<=" 1.1)" "$load_sweep"
bench_summary "sweep: list p99 during / without a sweep" \
  "$p99_ratio ($(bench_p sweeping 99) vs $(bench_p idle 99) ms)" "<= 1.5" \
  "$(bench_verdict "$p99_ratio" "<=" 1.5)" "$load_sweep"
