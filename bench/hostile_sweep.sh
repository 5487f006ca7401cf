#!/usr/bin/env bash
# Sweeps of hostile upstreams: CHANNELS channels of status 1 pointing at the bench upstream
# playing a hostile one (every answer a 200 holding {"error":"<ERROR_BYTES of x>"}) and as many
# more at a fine one (so that the safety valve lets the hostile ones be disabled and their
# notices go out), swept again and again (SWEEP_INTERVAL=1s, SWEEP_DISABLE_AFTER=1, the default
# SWEEP_CONCURRENCY of 8) with a webhook that refuses every notice (each tried three times). Figure:
# the service's RssAnon, sampled every 100 ms over SWEEPS sweeps, its peak against the goal of
# 48 MiB.
#
#   bench/hostile_sweep.sh [CHANNELS] [ERROR_BYTES] [SWEEPS]
#   defaults: 60 channels, 10 MiB, 10 sweeps
set -euo pipefail
bench_name=hostile_sweep
bench_targets=(tessavi tessavi-hash-password tessavi-bench-upstream)
source "$(dirname "$0")/lib.sh"
bench_enter "$@"
channels=${1:-60}
error_bytes=${2:-10485760}
sweeps=${3:-10}

bench_upstream_start 0
fine=$upstream
BENCH_UPSTREAM_NAME=hostile bench_upstream_start 0 2 "$error_bytes"
hostile=$upstream

bench_db_start
echo "USE quenlo_v2;
      INSERT INTO channels (id, name, \`key\`, base_url, models, status)
      SELECT seq, CONCAT('hostile-', seq), CONCAT('sk-hostile-', seq), '$hostile', 'gpt-4o-mini', 1
      FROM seq_1_to_$channels;
      INSERT INTO channels (id, name, \`key\`, base_url, models, status)
      SELECT $channels + seq, CONCAT('fine-', seq), CONCAT('sk-fine-', seq), '$fine', 'gpt-4o-mini', 1
      FROM seq_1_to_$((channels + 1));" | bench_sql
export SWEEP_INTERVAL=1s SWEEP_DISABLE_AFTER=1 WEBHOOK_URL=http://127.0.0.1:9/notices
bench_server_start
idle=$(bench_rss_anon "$tessavi")

peak=0
samples=0
for _ in $(seq 1 $((sweeps * 600))); do
  now=$(bench_rss_anon "$tessavi")
  peak=$(awk -v a="$now" -v b="$peak" 'BEGIN { print (a > b) ? a : b }')
  samples=$((samples + 1))
  done_sweeps=$(grep -c '渠道扫描完成' "$out/tessavi.stderr" || true)
  ((done_sweeps >= sweeps)) && break
  sleep 0.1
done
((done_sweeps >= sweeps)) || { echo "hostile_sweep.sh: only $done_sweeps sweeps ended" >&2; exit 1; }
last=$(bench_rss_anon "$tessavi")
hwm=$(bench_hwm "$tessavi")
line=$(grep '渠道扫描完成' "$out/tessavi.stderr" | tail -n1)
log_bytes=$(wc -c <"$out/tessavi.stderr")

printf '\n%s hostile channels (200 with an error of %s bytes), %s sweeps, %s cores\n' \
  "$channels" "$error_bytes" "$sweeps" "$(nproc)"
printf '  last sweep: %s\n' "$line"
printf '  RssAnon MiB: before the first sweep %s, peak %s (%s samples), after the last %s\n' \
  "$idle" "$peak" "$samples" "$last"
printf '  VmHWM (peak of the whole RSS, shared pages included, between samples too): %s MiB\n' "$hwm"
printf '  process log: %s bytes\n' "$log_bytes"

bench_summary "hostile sweep: peak RssAnon ($channels ch, ${error_bytes} B errors, $sweeps sweeps)" \
  "$peak MiB (idle $idle, after $last; VmHWM $hwm)" "<= 48" "$(bench_verdict "$peak" "<=" 48)" "$(bench_load)"
