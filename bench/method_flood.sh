#!/usr/bin/env bash
# Requests with made-up methods against the release service, never signed in: 50,000 of them,
# each with a method of its own 1000 bytes long, pipelined on 10 connections (5,000 each, the
# last one of each asking to close). The request metrics count a method that is not a standard
# one as "other", so neither the service's memory nor the /metrics answer grows with them.
# Prints RssAnon before and 5 s after the flood (goal: within 2 MiB of before), the size of one
# /metrics scrape before and after, and the answers the flood got.
#
#   bench/method_flood.sh [REQUESTS] [CONNECTIONS]     defaults 50000 and 10
set -euo pipefail
bench_name=method_flood
bench_targets=(tessavi tessavi-hash-password)
source "$(dirname "$0")/lib.sh"
bench_enter "$@"
requests=${1:-50000}
connections=${2:-10}
per=$((requests / connections))
token=bench-method-flood-metrics-token

bench_db_start
export METRICS_TOKEN=$token
bench_server_start
scrape() { curl -s -H "Authorization: Bearer $token" http://127.0.0.1:8080/metrics; }

# Each connection's requests: "M" and a serial number of 9 digits, padded to 1000 bytes.
for c in $(seq 0 $((connections - 1))); do
  awk -v from=$((c * per)) -v n="$per" 'BEGIN {
    pad = sprintf("%990s", ""); gsub(/ /, "X", pad)
    for (k = 0; k < n; k++) {
      last = k == n - 1 ? "Connection: close\r\n" : ""
      printf "M%09d%s / HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n%s\r\n", from + k, pad, last
    }
  }' >"$out/requests-$c.bin"
done

# Before: after a few ordinary requests and a scrape, and a moment of rest (the service hands
# memory freed by a burst back every 2 s).
for _ in $(seq 1 50); do curl -s -o /dev/null http://127.0.0.1:8080/healthz; done
scrape >/dev/null
sleep 5
before=$(bench_rss_anon "$tessavi")
scrape >"$out/metrics-before.txt"

load=$(bench_load)
started=$(date +%s.%N)
senders=()
for c in $(seq 0 $((connections - 1))); do
  (
    exec 3<>/dev/tcp/127.0.0.1/8080
    cat "$out/requests-$c.bin" >&3 &
    cat <&3 >"$out/answers-$c.txt"
    wait
  ) &
  senders+=("$!")
done
wait "${senders[@]}"
took=$(awk -v s="$started" -v e="$(date +%s.%N)" 'BEGIN { printf "%.1f", e - s }')
peak=$(bench_hwm "$tessavi")
sleep 5
after=$(bench_rss_anon "$tessavi")
scrape >"$out/metrics-after.txt"

# The answers follow each other without a line break after their bodies.
answers=$(cat "$out"/answers-*.txt | grep -a -o 'HTTP/1\.1 [0-9]\{3\} ' | wc -l)
statuses=$(cat "$out"/answers-*.txt | grep -a -o 'HTTP/1\.1 [0-9]\{3\} ' | sort | uniq -c |
  awk '{ printf "%s%s x %s", (NR > 1 ? ", " : ""), $3, $1 }')
size_before=$(wc -c <"$out/metrics-before.txt")
size_after=$(wc -c <"$out/metrics-after.txt")
series_before=$(grep -c '^tessavi_http_requests_total{' "$out/metrics-before.txt" || true)
series_after=$(grep -c '^tessavi_http_requests_total{' "$out/metrics-after.txt" || true)
other=$(grep '^tessavi_http_requests_total{.*method="other"' "$out/metrics-after.txt" || true)
excess=$(awk -v a="$after" -v b="$before" 'BEGIN { printf "%.1f", a - b }')

printf '\n%-52s %s\n' "requests sent (methods of 1000 bytes, all unique)" "$requests on $connections connections, in $took s"
printf '%-52s %s\n' "answers" "$answers ($statuses)"
printf '%-52s %s MiB\n' "RssAnon before" "$before"
printf '%-52s %s MiB (peak VmHWM %s MiB)\n' "RssAnon 5 s after" "$after" "$peak"
printf '%-52s %s bytes, %s request series\n' "one /metrics scrape before" "$size_before" "$series_before"
printf '%-52s %s bytes, %s request series\n' "one /metrics scrape after" "$size_after" "$series_after"
printf '%s\n' "$other"

bench_summary "method flood: RssAnon after $requests unique methods - before" "$excess MiB ($before -> $after); /metrics $size_before -> $size_after bytes" "<= 2 MiB" "$(bench_verdict "$excess" "<=" 2)" "$load"
