#!/usr/bin/env bash
# Sign-in under load, on the release service with 1000 channels in a private MariaDB:
#   1. POST /api/login of an operator whose hash has cost 10, wrk for SECONDS: requests/s
#      against cores / one cost-10 verification (timed by bench/bcrypt_loop.cpp on an idle
#      machine; goal >= 0.9 of it);
#   2. GET /api/channels signed in: p50/p99 alone, then while a sign-in flood runs at the same
#      time (goal: p99 during the flood <= 1.5 x p99 alone).
#
#   bench/login.sh [SECONDS] [CONNECTIONS]     defaults: 10 s, 16 connections, 2 wrk threads
set -euo pipefail
bench_name=login
bench_targets=(tessavi tessavi-hash-password tessavi-mint-cookie tessavi-bench-bcrypt-loop)
source "$(dirname "$0")/lib.sh"
bench_enter "$@"
seconds=${1:-10}
connections=${2:-16}

bench_db_start
bench_seed_relay_channels 1000
bench_server_start
cookie=$(bench_cookie)
login=http://127.0.0.1:8080/api/login
list=http://127.0.0.1:8080/api/channels

body="{\"username\":\"operator\",\"password\":\"$bench_operator_password\"}"
answer=$(curl -s -H 'Content-Type: application/json' -d "$body" "$login")
[[ $answer == *登录成功* ]] || { echo "login.sh: sign-in failed: $answer" >&2; exit 1; }
cat >"$out/login.lua" <<LUA
wrk.method = "POST"
wrk.body = '$body'
wrk.headers["Content-Type"] = "application/json"
LUA
# A long time-out: while the list is loaded, sign-ins wait for CPU time by design.
flood() {
  bench_wrk "$1" -t2 -c"$connections" -d"${seconds}s" --timeout 30s -s "$out/login.lua" "$login"
}
channels() { bench_wrk "$1" -t2 -c"$connections" -d"${seconds}s" -H "Cookie: $cookie" "$list"; }

cores=$(nproc)
load_verify=$(bench_load)
verify_ms=$("$bench_build/bench/tessavi-bench-bcrypt-loop" 40)
ideal=$(awk -v c="$cores" -v m="$verify_ms" 'BEGIN { printf "%.1f", c * 1000 / m }')

load_login=$(bench_load)
flood login
wrk -t2 -c4 -d2s -H "Cookie: $cookie" "$list" >/dev/null  # warm-up
load_alone=$(bench_load)
channels alone
flood during-flood &
flooding=$!
sleep 0.5
channels during
wait "$flooding"
answer=$(curl -s -H 'Content-Type: application/json' -d "$body" "$login")
[[ $answer == *登录成功* ]] || { echo "login.sh: sign-in failed after the load: $answer" >&2; exit 1; }
peak=$(bench_hwm "$tessavi")

share=$(bench_ratio "$(bench_rps login)" "$ideal")
p99_ratio=$(bench_ratio "$(bench_p during 99)" "$(bench_p alone 99)")
printf '\n%s cores; one cost-10 verification: %s ms (%s); ideal sign-ins/s: %s\n' \
  "$cores" "$verify_ms" "$load_verify" "$ideal"
printf '%-40s %12s %10s %10s  %s\n' "" "requests/s" "p50 ms" "p99 ms" "load before"
printf '%-40s %12s %10s %10s  %s\n' "POST /api/login, wrk -c$connections" \
  "$(bench_rps login)" "$(bench_p login 50)" "$(bench_p login 99)" "$load_login"
printf '%-40s %12s %10s %10s  %s\n' "GET /api/channels alone, wrk -c$connections" \
  "$(bench_rps alone)" "$(bench_p alone 50)" "$(bench_p alone 99)" "$load_alone"
printf '%-40s %12s %10s %10s\n' "GET /api/channels during a sign-in flood" \
  "$(bench_rps during)" "$(bench_p during 50)" "$(bench_p during 99)"
printf '%-40s %12s %10s %10s\n' "  the sign-in flood meanwhile" \
  "$(bench_rps during-flood)" "$(bench_p during-flood 50)" "$(bench_p during-flood 99)"
echo "sign-ins/s over ideal: $share (goal >= 0.9); list p99 during/alone: $p99_ratio (goal <= 1.5)"
echo "tessavi VmHWM after the loads: $peak MiB"

bench_summary "sign-in: requests/s over cores/verification" "$share ($(bench_rps login) vs $ideal; one verification $verify_ms ms)" ">= 0.9" "$(bench_verdict "$share" ">=" 0.9)" "$load_login"
bench_summary "sign-in: list p99 during flood / alone" "$p99_ratio ($(bench_p during 99) vs $(bench_p alone 99) ms; $(bench_rps during-flood) sign-ins/s meanwhile)" "<= 1.5" "$(bench_verdict "$p99_ratio" "<=" 1.5)" "$load_alone"
bench_summary "memory: VmHWM after sign-in loads" "$peak MiB" "< 30 MiB" "$(bench_verdict "$peak" "<=" 30)" "$load_login"
