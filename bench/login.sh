#!/usr/bin/env bash
# Sign-in throughput and the access gate under load, on the release binary:
#   1. POST /api/login with an operator whose hash has cost 10, wrk for SECONDS: requests/s
#      against the ideal (cores / one cost-10 verification, timed by bench/bcrypt_loop.cpp);
#   2. GET /api/channels signed in (every request passes the gate's account lookup): p50/p99,
#      alone and while a sign-in flood runs at the same time.
# Runs as root inside a network namespace of its own, so port 8080 is ours alone.
#
#   bench/login.sh [SECONDS] [CONNECTIONS]     defaults: 10 s, 16 connections, 2 wrk threads
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-10}
connections=${2:-16}

if [[ -z "${TESSAVI_BENCH_INSIDE:-}" ]]; then
  cd "$root"
  scripts/install-deps.sh --bench
  out=$root/bench/out/login
  mkdir -p "$out"
  rm -f "$out"/wrk-*.txt "$out"/cookies
  cmake -S "$root" -B "$out/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSAVI_TESTS=OFF >/dev/null
  ninja -C "$out/build" -j2 tessavi tessavi-hash-password >/dev/null
  g++ -O2 -std=c++17 -o "$out/bcrypt_loop" bench/bcrypt_loop.cpp -lcrypt
  export TESSAVI_BENCH_INSIDE=1 BENCH_OUT=$out
  exec unshare -n bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$seconds" "$connections"
fi

# ---- inside the namespace ----
out=$BENCH_OUT
cd "$root"
pids=()
dbdir=$(mktemp -d /tmp/tessavi-bench-db-XXXXXX)
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  scripts/mariadb.sh kill "$dbdir" >/dev/null 2>&1 || true
  rm -rf "$dbdir"
}
trap cleanup EXIT

password=bench-operator-pw
hash=$("$out/build/tessavi-hash-password" "$password" 10)
scripts/mariadb.sh start "$dbdir" 3366
{
  echo "CREATE DATABASE quenlo_v2 CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci; USE quenlo_v2;"
  cat scripts/schema.sql scripts/demo-data.sql
  echo "INSERT INTO users (username, password, role, status) VALUES ('operator', '$hash', 100, 1);"
  echo "CREATE USER 'tessavi'@'127.0.0.1' IDENTIFIED BY 'bench-pw';
        GRANT SELECT ON quenlo_v2.* TO 'tessavi'@'127.0.0.1';
        GRANT UPDATE ON quenlo_v2.channels TO 'tessavi'@'127.0.0.1';"
} | scripts/mariadb.sh sql "$dbdir"

DB_HOST=127.0.0.1 DB_PORT=3366 DB_USER=tessavi DB_PASSWORD=bench-pw DB_NAME=quenlo_v2 \
  SESSION_SECRET=bench-secret "$out/build/src/tessavi" >/dev/null 2>"$out/tessavi.stderr" &
pids+=("$!")
for _ in $(seq 1 200); do
  curl -s -o /dev/null http://127.0.0.1:8080/api/logout && break
  sleep 0.05
done

body="{\"username\":\"operator\",\"password\":\"$password\"}"
answer=$(curl -s -c "$out/cookies" -H 'Content-Type: application/json' -d "$body" \
  http://127.0.0.1:8080/api/login)
[[ $answer == *登录成功* ]] || { echo "login.sh: sign-in failed: $answer" >&2; exit 1; }
cookie="channel_session=$(awk '$6 == "channel_session" {print $7}' "$out/cookies")"
gate=$(curl -s -o /dev/null -w '%{http_code}' -H "Cookie: $cookie" http://127.0.0.1:8080/api/channels)
[[ $gate != 302 ]] || { echo "login.sh: the signed-in cookie does not pass the gate" >&2; exit 1; }

cat >"$out/login.lua" <<LUA
wrk.method = "POST"
wrk.body = '$body'
wrk.headers["Content-Type"] = "application/json"
LUA

# wrk's latency figures in milliseconds.
to_ms() {
  awk -v v="$1" 'BEGIN {
    n = v + 0; u = v; sub(/^[0-9.]+/, "", u)
    if (u == "us") n /= 1000; else if (u == "s") n *= 1000; else if (u == "m") n *= 60000
    printf "%.3f", n }'
}
field() { awk -v k="$2" '$1 == k {print $2}' "$out/wrk-$1.txt"; }
login_flood() {  # $1 name
  wrk -t2 -c"$connections" -d"${seconds}s" --latency -s "$out/login.lua" \
    http://127.0.0.1:8080/api/login >"$out/wrk-$1.txt"
}
channels() {  # $1 name
  wrk -t2 -c"$connections" -d"${seconds}s" --latency -H "Cookie: $cookie" \
    http://127.0.0.1:8080/api/channels >"$out/wrk-$1.txt"
}

verify_ms=$("$out/bcrypt_loop" 40)
cores=$(nproc)
# The same loop on every core at once: what the machine gives right now (other load included).
parallel_ms=$(for _ in $(seq 1 "$cores"); do "$out/bcrypt_loop" 40 & done | awk '{ s += $1 } END { printf "%.3f", s / NR }')
load_before=$(cut -d' ' -f1-3 /proc/loadavg)

wrk -t2 -c4 -d2s -H "Cookie: $cookie" http://127.0.0.1:8080/api/channels >/dev/null  # warm-up
login_flood login
channels channels-alone
login_flood login-during &
flood=$!
sleep 0.5
channels channels-during
wait "$flood"

# Every sign-in of the flood must have succeeded: the server is still signing in.
answer=$(curl -s -H 'Content-Type: application/json' -d "$body" http://127.0.0.1:8080/api/login)
[[ $answer == *登录成功* ]] || { echo "login.sh: sign-in failed after the load: $answer" >&2; exit 1; }

rps=$(field login Requests/sec:)
printf '\n%s cores, load before: %s; one cost-10 verification: %s ms\n' "$cores" "$load_before" "$verify_ms"
printf 'ideal sign-ins/s (cores / verification): %s; %s verifications/s with one loop per core\n' \
  "$(awk -v c="$cores" -v m="$verify_ms" 'BEGIN { printf "%.1f", c * 1000 / m }')" \
  "$(awk -v c="$cores" -v m="$parallel_ms" 'BEGIN { printf "%.1f", c * 1000 / m }')"
printf 'POST /api/login, wrk -t2 -c%s -d%ss: %s requests/s (%s of ideal), p50 %s ms, p99 %s ms\n' \
  "$connections" "$seconds" "$rps" \
  "$(awk -v r="$rps" -v c="$cores" -v m="$verify_ms" 'BEGIN { printf "%.0f%%", 100 * r * m / (c * 1000) }')" \
  "$(to_ms "$(field login 50%)")" "$(to_ms "$(field login 99%)")"
printf 'GET /api/channels signed in, wrk -t2 -c%s -d%ss:\n' "$connections" "$seconds"
printf '  %-22s %12s %10s %10s\n' "" "requests/s" "p50 ms" "p99 ms"
for run in channels-alone channels-during; do
  printf '  %-22s %12s %10s %10s\n' "$run" "$(field $run Requests/sec:)" \
    "$(to_ms "$(field $run 50%)")" "$(to_ms "$(field $run 99%)")"
done
printf 'sign-ins during that run: %s requests/s\n' "$(field login-during Requests/sec:)"
grep -h "Non-2xx" "$out"/wrk-channels-*.txt | sed 's/^/  note: /' || true
echo "raw wrk output: $out/wrk-*.txt"
