#!/usr/bin/env bash
# Throughput of the channel list: wrk against GET /api/channels of our release binary, signed in,
# with 1000 channels in a private MariaDB. Prints requests/s, p50 and p99 latency, the answer's
# size and the server's peak memory, then the encoding time of 1000 records on their own.
# Runs as root inside a network namespace of its own, so port 8080 is ours alone.
#
#   bench/channels.sh [SECONDS] [CONNECTIONS]     defaults: 10 s, 64 connections, 2 wrk threads
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-10}
connections=${2:-64}

if [[ -z "${TESSAVI_BENCH_INSIDE:-}" ]]; then
  cd "$root"
  scripts/install-deps.sh --bench
  out=$root/bench/out/channels
  mkdir -p "$out"
  rm -f "$out"/*.txt "$out"/*.json "$out"/tessavi.std*  # the build folder stays for the next run
  cmake -S "$root" -B "$out/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSAVI_TESTS=OFF \
    -DTESSAVI_BENCH=ON >/dev/null
  ninja -C "$out/build" -j2 tessavi tessavi-mint-cookie tessavi-bench-channels-json >/dev/null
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

scripts/mariadb.sh start "$dbdir" 3366
{
  echo "CREATE DATABASE quenlo_v2 CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci; USE quenlo_v2;"
  cat scripts/schema.sql
  echo "CREATE USER 'tessavi'@'127.0.0.1' IDENTIFIED BY 'bench-pw';
        GRANT SELECT ON quenlo_v2.* TO 'tessavi'@'127.0.0.1';
        GRANT UPDATE ON quenlo_v2.channels TO 'tessavi'@'127.0.0.1';
        INSERT INTO users (username, password, role, status) VALUES ('operator', 'x', 100, 1);"
  # 1000 channels shaped like a relay's: mixed statuses, some NULL base URLs and test models.
  echo "INSERT INTO channels (type, \`key\`, name, status, base_url, test_model, models,
          response_time, test_time, created_time)
        SELECT seq % 5, CONCAT('sk-', LPAD(seq, 48, '0')),
               CONCAT(IF(seq % 3, 'openai', 'azure'), '-渠道-', LPAD(seq, 4, '0')),
               IF(seq % 7 = 0, 2, IF(seq % 11 = 0, 3, 1)),
               IF(seq % 4, CONCAT('https://api', seq % 17, '.upstream.example/v1'), NULL),
               IF(seq % 2, 'gpt-4o-mini', NULL),
               'gpt-4o,gpt-4o-mini,gpt-4-turbo,gpt-3.5-turbo,text-embedding-3-small,o1-mini',
               300 + seq % 900, 1700000000 + seq, 1690000000 + seq
        FROM seq_1_to_1000;"
} | scripts/mariadb.sh sql "$dbdir"

secret=bench-secret
DB_HOST=127.0.0.1 DB_PORT=3366 DB_USER=tessavi DB_PASSWORD=bench-pw DB_NAME=quenlo_v2 \
  SESSION_SECRET=$secret "$out/build/src/tessavi" >"$out/tessavi.stdout" 2>"$out/tessavi.stderr" &
tessavi=$!
pids+=("$tessavi")

cookie=$("$out/build/bench/tessavi-mint-cookie" "$secret" 1 operator)
url=http://127.0.0.1:8080/api/channels
for _ in $(seq 1 200); do
  curl -s -o /dev/null "$url" && break
  sleep 0.05
done
curl -s -H "Cookie: $cookie" "$url" >"$out/answer.json"
if ! head -c 11 "$out/answer.json" | grep -q '^{"data":\[{'; then
  echo "channels.sh: unexpected answer: $(head -c 200 "$out/answer.json")" >&2
  cat "$out/tessavi.stderr" >&2
  exit 1
fi
channels=$(grep -o '"created_time"' "$out/answer.json" | wc -l)

# wrk's latency figures in milliseconds.
to_ms() {
  awk -v v="$1" 'BEGIN {
    n = v + 0; u = v; sub(/^[0-9.]+/, "", u)
    if (u == "us") n /= 1000; else if (u == "s") n *= 1000; else if (u == "m") n *= 60000
    printf "%.3f", n }'
}
field() { awk -v k="$1" '$1 == k {print $2}' "$out/wrk.txt"; }

idle_hwm=$(awk '/VmHWM/ {print $2 " " $3}' "/proc/$tessavi/status")
wrk -t2 -c"$connections" -d2s -H "Cookie: $cookie" "$url" >/dev/null  # warm-up
wrk -t2 -c"$connections" -d"${seconds}s" --latency -H "Cookie: $cookie" "$url" >"$out/wrk.txt"
if grep -q "Non-2xx\|Socket errors" "$out/wrk.txt"; then
  echo "channels.sh: the load run saw errors:" >&2
  cat "$out/wrk.txt" >&2
fi
peak_hwm=$(awk '/VmHWM/ {print $2 " " $3}' "/proc/$tessavi/status")

printf '\nGET /api/channels (%s channels, %s bytes), wrk -t2 -c%s -d%ss, %s cores, load before: %s\n' \
  "$channels" "$(stat -c %s "$out/answer.json")" "$connections" "$seconds" "$(nproc)" \
  "$(cut -d' ' -f1-3 /proc/loadavg)"
printf '%12s %10s %10s\n' "requests/s" "p50 ms" "p99 ms"
printf '%12s %10s %10s\n' "$(field Requests/sec:)" "$(to_ms "$(field 50%)")" "$(to_ms "$(field 99%)")"
echo "tessavi peak RSS (VmHWM): before the load $idle_hwm, after it $peak_hwm"
echo "raw wrk output: $out/wrk.txt"

echo
echo "Encoding 1000 channel records (median of 5 repetitions):"
"$out/build/bench/tessavi-bench-channels-json" --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true 2>/dev/null | grep -E "median|^Benchmark|---"
