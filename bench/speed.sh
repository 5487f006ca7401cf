#!/usr/bin/env bash
# The streaming measurement (POST /api/channel/:id/speed) against a scripted streaming upstream
# (bench/stream_upstream.cpp): a role-only chunk at once, then CHUNKS tokens from DELAY_MS on at
# RATE per second, a usage chunk and [DONE].
#   - accuracy: the measured time to the first token against DELAY_MS (goal: within 20 ms at the
#     median of one-at-a-time measurements) and tokens per second against RATE (goal: within 10 %);
#   - the measurement's own overhead, measured TTFT - DELAY_MS, median and p99, at 1 (ROUNDS
#     measurements one after another) and at 100 concurrent (ROUNDS rounds of 100 at once);
#     goals: median < 2 ms at 1, < 20 ms at 100. The answer gives whole milliseconds (truncated),
#     so a figure of 0 means under 1 ms;
#   - memory per concurrent measurement: the service's RssAnon while 100 and 1000 are in flight
#     (sampled half-way through the stream), less the idle figure, divided by the count.
#
#   bench/speed.sh [ROUNDS] [DELAY_MS] [CHUNKS] [RATE]    defaults: 20 rounds, 1000 ms, 128, 50/s
set -euo pipefail
bench_name=speed
bench_targets=(tessavi tessavi-hash-password tessavi-mint-cookie tessavi-bench-stream-upstream
  tessavi-bench-speed-load)
source "$(dirname "$0")/lib.sh"
bench_enter "$@"
export MAX_CONNECTIONS_PER_CLIENT=4096
rounds=${1:-20}
delay=${2:-1000}
chunks=${3:-128}
rate=${4:-50}
channels=1000

log=$out/stream_upstream.stdout
"$bench_build/bench/tessavi-bench-stream-upstream" 0 "$delay" "$chunks" "$rate" >"$log" 2>&1 &
bench_pids+=("$!")
for _ in $(seq 1 100); do
  grep -q '^listening on ' "$log" && break
  sleep 0.05
done
upstream=$(sed -n 's/^listening on //p' "$log" | head -n1)
[[ -n $upstream ]] || { echo "speed.sh: the stream upstream did not start" >&2; exit 1; }

bench_db_start
echo "USE quenlo_v2;
      INSERT INTO channels (id, name, \`key\`, base_url, models, status)
      SELECT seq, CONCAT('bench-', seq), CONCAT('sk-bench-', seq), '$upstream', 'gpt-4o-mini', 1
      FROM seq_1_to_$channels;" | bench_sql
bench_server_start
cookie=$(bench_cookie)
load_tool=$bench_build/bench/tessavi-bench-speed-load

# One first: the service makes its HTTP client on first use.
"$load_tool" http://127.0.0.1:8080 "$cookie" 1 1 >"$out/first.json"
grep -q '"success":true' "$out/first.json" || { cat "$out/first.json" >&2; exit 1; }
sleep 2.5
idle=$(bench_rss_anon "$tessavi")

# figures FILE: "ttft_ms tokens_per_second" of each successful answer.
figures() {
  grep '"success":true' "$1" | sed -E 's/.*"tokens_per_second":([0-9.]+).*"ttft_ms":([0-9]+).*/\2 \1/'
}
# stats FILE: median and p99 of TTFT - delay, median TTFT, median tokens/s, count.
stats() {
  figures "$1" | awk -v d="$delay" '{ o[NR] = $1 - d; t[NR] = $1; s[NR] = $2 }
    function sort(a, n,   i, j, x) { for (i = 2; i <= n; i++) { x = a[i]; for (j = i - 1; j > 0 && a[j] > x; j--) a[j + 1] = a[j]; a[j + 1] = x } }
    END { n = NR; sort(o, n); sort(t, n); sort(s, n); m = int((n + 1) / 2); p = int(n * 0.99 + 0.5)
          if (p < 1) p = 1
          printf "%d %d %d %.1f %d", o[m], o[p], t[m], s[m], n }'
}

load1=$(bench_load)
: >"$out/one.json"
for i in $(seq 1 "$rounds"); do
  "$load_tool" http://127.0.0.1:8080 "$cookie" "$channels" 1 >>"$out/one.json"
done
read -r one_median one_p99 one_ttft one_speed one_n <<<"$(stats "$out/one.json")"

load100=$(bench_load)
: >"$out/hundred.json"
for i in $(seq 1 "$rounds"); do
  "$load_tool" http://127.0.0.1:8080 "$cookie" "$channels" 100 >>"$out/hundred.json"
done
read -r h_median h_p99 h_ttft h_speed h_n <<<"$(stats "$out/hundred.json")"
failed100=$(grep -c '"success":false' "$out/hundred.json" || true)

# Memory: RssAnon half-way through the streams of COUNT concurrent measurements.
memory() {
  local count=$1 stream_ms
  stream_ms=$(awk -v d="$delay" -v c="$chunks" -v r="$rate" 'BEGIN { printf "%.2f", (d + 1000 * c / r / 2) / 1000 }')
  "$load_tool" http://127.0.0.1:8080 "$cookie" "$channels" "$count" >"$out/memory-$count.json" &
  local loader=$!
  sleep "$stream_ms"
  local during
  during=$(bench_rss_anon "$tessavi")
  wait "$loader"
  awk -v a="$during" -v i="$idle" -v n="$count" 'BEGIN { printf "%s %.1f", a, (a - i) * 1024 / n }'
}
sleep 1
read -r rss100 per100 <<<"$(memory 100)"
sleep 1
read -r rss1000 per1000 <<<"$(memory 1000)"
failed1000=$(grep -c '"success":false' "$out/memory-1000.json" || true)
late=$(sort -n "$log" | grep -v listening | awk '{ v[NR] = $1 } END { printf "%.0f", v[int((NR + 1) / 2)] }')

expected=$(awk -v r="$rate" 'BEGIN { printf "%.1f", r }')
printf '\nstreaming measurement: first token after %s ms, %s tokens at %s/s, %s cores\n' \
  "$delay" "$chunks" "$rate" "$(nproc)"
printf '  one at a time (%s, %s measurements): TTFT median %s ms, tokens/s median %s (scripted %s)\n' \
  "$load1" "$one_n" "$one_ttft" "$one_speed" "$expected"
printf '    overhead (TTFT - %s ms): median %s ms, p99 %s ms\n' "$delay" "$one_median" "$one_p99"
printf '  100 at once (%s, %s measurements, %s failed): TTFT median %s ms, tokens/s median %s\n' \
  "$load100" "$h_n" "$failed100" "$h_ttft" "$h_speed"
printf '    overhead (TTFT - %s ms): median %s ms, p99 %s ms\n' "$delay" "$h_median" "$h_p99"
printf '  the upstream'"'"'s own lateness of the first token: median %s us\n' "$late"
printf '  RssAnon: idle %s MiB; 100 in flight %s MiB (%s KiB each); 1000 in flight %s MiB (%s KiB each, %s failed)\n' \
  "$idle" "$rss100" "$per100" "$rss1000" "$per1000" "$failed1000"

ttft_off=$(awk -v t="$one_ttft" -v d="$delay" 'BEGIN { x = t - d; print x < 0 ? -x : x }')
speed_off=$(awk -v s="$one_speed" -v r="$rate" 'BEGIN { x = (s - r) / r * 100; printf "%.1f", x < 0 ? -x : x }')
bench_summary "speed: TTFT - scripted delay (one at a time)" "$ttft_off ms (median TTFT $one_ttft ms, delay $delay ms)" "<= 20 ms" "$(bench_verdict "$ttft_off" "<=" 20)" "$load1"
bench_summary "speed: tokens/s vs scripted rate" "$one_speed vs $expected ($speed_off %)" "within 10 %" "$(bench_verdict "$speed_off" "<=" 10)" "$load1"
bench_summary "speed: overhead at 1, median (p99)" "$one_median ms ($one_p99 ms)" "< 2 ms" "$(awk -v o="$one_median" 'BEGIN { print (o + 0 < 2) ? "met" : "missed" }')" "$load1"
bench_summary "speed: overhead at 100 concurrent, median (p99)" "$h_median ms ($h_p99 ms)" "< 20 ms" "$(awk -v o="$h_median" 'BEGIN { print (o + 0 < 20) ? "met" : "missed" }')" "$load100"
bench_summary "speed: RssAnon per concurrent measurement" "$per100 KiB at 100, $per1000 KiB at 1000" "(figure)" "-" "$load100"
