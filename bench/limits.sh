#!/usr/bin/env bash
# The release service with 1000 channels against clients that try to wear it down:
#   1. a slow-body attack: 300 clients from several loopback addresses each send a sign-in with
#      the largest body it accepts (64 KiB) less its last byte, then go silent. RssAnon during the
#      attack (goal < 48 MiB), a signed-in channel-list request's time during it over its time on
#      the idle service (goal <= 2), RssAnon 10 s after the clients left (goal: within 2 MiB of
#      idle);
#   2. 20,000 idle connection attempts from 80 loopback addresses: how many the service holds,
#      RssAnon during and 10 s after, whether a signed-in operator's connection opened before
#      them is answered meanwhile and how fast, and whether a new connection is served once they
#      are gone (goal: both answered).
#
#   bench/limits.sh
set -euo pipefail
bench_name=limits
bench_targets=(tessavi tessavi-hash-password tessavi-mint-cookie tessavi-bench-hold)
source "$(dirname "$0")/lib.sh"
bench_enter "$@"

bench_db_start
bench_seed_relay_channels 1000
bench_server_start
cookie=$(bench_cookie)
list=(-H "Cookie: $cookie" http://127.0.0.1:8080/api/channels)
hold=$bench_build/bench/tessavi-bench-hold

# Idle: after a few lists (whose buffers the service then hands back) and a moment of rest.
bench_curl_median 5 "${list[@]}" >/dev/null
sleep 4
idle=$(bench_rss_anon "$tessavi")
list_idle=$(bench_curl_median 21 "${list[@]}")
sleep 4
idle=$(bench_rss_anon "$tessavi")

# 1. The slow-body attack.
printf 'POST /api/login HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nContent-Type: application/json\r\nContent-Length: 65536\r\n\r\n' >"$out/attack.bin"
head -c 65535 /dev/zero | tr '\0' 'x' >>"$out/attack.bin"
load_attack=$(bench_load)
"$hold" 300 100 127.0.3.1 20 "$out/attack.bin" >"$out/attack.txt" &
attack=$!
for _ in $(seq 1 200); do grep -q '^open' "$out/attack.txt" && break; sleep 0.1; done
sleep 1
during_attack=$(bench_rss_anon "$tessavi")
list_attack=$(bench_curl_median 21 "${list[@]}")
during_attack_late=$(bench_rss_anon "$tessavi")
wait "$attack" || true
sleep 10
after_attack=$(bench_rss_anon "$tessavi")
attack_open=$(sed -n 's/^open \([0-9]*\).*/\1/p' "$out/attack.txt")

# 2. 20,000 idle connection attempts. A signed-in operator's connection, open before they come,
#    asks for the list every 50 ms throughout.
printf 'function delay() return 50 end\n' >"$out/paced.lua"
wrk --latency -t1 -c1 -d40s -s "$out/paced.lua" "${list[@]}" >"$out/wrk-operator.txt" 2>&1 &
operator=$!
sleep 2
load_idle=$(bench_load)
"$hold" 20000 250 127.0.4.1 25 >"$out/idle.txt" &
holder=$!
for _ in $(seq 1 600); do grep -q '^open' "$out/idle.txt" && break; sleep 0.1; done
sleep 1
during_idle=$(bench_rss_anon "$tessavi")
wait "$holder" || true
wait "$operator" || true
sleep 10
after_idle=$(bench_rss_anon "$tessavi")
new_after=$(curl -s --max-time 10 "${list[@]}" | grep -c '"success":true' || true)
idle_open=$(sed -n 's/^open \([0-9]*\).*/\1/p' "$out/idle.txt")
files=$(awk '/Max open files/ { print $4 }' "/proc/$tessavi/limits")
operator_requests=$(awk '/requests in/ { print $1 }' "$out/wrk-operator.txt")
operator_errors=$(grep -E 'Socket errors|Non-2xx' "$out/wrk-operator.txt" || echo none)
operator_p50=$(bench_p operator 50)
operator_p99=$(bench_p operator 99)
answered=$([[ $operator_errors == none && $new_after == 1 ]] && echo yes || echo no)

ratio=$(bench_ratio "$list_attack" "$list_idle")
printf '\n%-58s %s\n' "RssAnon idle" "$idle MiB"
printf '%-58s %s\n' "slow-body attack: connections held by the attackers" "$attack_open of 300"
printf '%-58s %s / %s MiB\n' "  RssAnon during (after 1 s / after the list requests)" "$during_attack" "$during_attack_late"
printf '%-58s %s s vs %s s idle (%s)\n' "  signed-in list request, median of 21" "$list_attack" "$list_idle" "$ratio"
printf '%-58s %s MiB\n' "  RssAnon 10 s after the attackers left" "$after_attack"
printf '%-58s %s of 20000 (open-file limit %s)\n' "idle connections: held open by the service" "$idle_open" "$files"
printf '%-58s %s MiB\n' "  RssAnon during" "$during_idle"
printf '%-58s %s requests, p50 %s ms, p99 %s ms, errors: %s\n' "  operator's connection meanwhile (list every 50 ms)" "$operator_requests" "$operator_p50" "$operator_p99" "$operator_errors"
printf '%-58s %s\n' "  a new connection's list request after they closed" "$([[ $new_after == 1 ]] && echo answered || echo 'not answered')"
printf '%-58s %s MiB\n' "  RssAnon 10 s after they closed" "$after_idle"
grep . "$out/attack.txt" "$out/idle.txt" || true

max_attack=$(awk -v a="$during_attack" -v b="$during_attack_late" 'BEGIN { print (a > b ? a : b) }')
bench_summary "limits: RssAnon during a slow-body attack" "$max_attack MiB (idle $idle)" "< 48 MiB" "$(bench_verdict "$max_attack" "<=" 48)" "$load_attack"
bench_summary "limits: list time during the attack / idle" "$ratio ($list_attack vs $list_idle s)" "<= 2" "$(bench_verdict "$ratio" "<=" 2)" "$load_attack"
after_worst=$(awk -v a="$after_attack" -v b="$after_idle" 'BEGIN { print (a > b ? a : b) }')
excess=$(awk -v a="$after_worst" -v i="$idle" 'BEGIN { printf "%.1f", a - i }')
bench_summary "limits: RssAnon 10 s after a burst - idle" "$excess MiB (attack $after_attack, idle connections $after_idle, idle $idle)" "<= 2 MiB" "$(bench_verdict "$excess" "<=" 2)" "$load_idle"
bench_summary "limits: 20000 idle connection attempts" "$idle_open held; operator's connection: $operator_requests lists, p50 $operator_p50 ms, p99 $operator_p99 ms (idle: $list_idle s), errors $operator_errors; RssAnon $during_idle MiB" "answered" "$([[ $answered == yes ]] && echo met || echo missed)" "$load_idle"
