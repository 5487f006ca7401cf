#!/usr/bin/env bash
# Many probes at once: the release binary with a private MariaDB of CHANNELS channels, all
# pointing at tessavi-fake-upstream answering after DELAY_MS, gets REQUESTS probes
# (GET /api/channel/:id/test, ids going round) at the same moment, each on its own connection.
# Prints the wall time for all of them, the service's thread count before, at its peak during
# and after the load, and the overhead of the service's own measurement: the answer's `time`
# minus the upstream's delay (median, p99, max). As a baseline, the same number of the probe's
# own requests sent by the load client straight to the upstream first.
# Runs as root inside a network namespace of its own, so port 8080 is ours alone.
#
#   bench/probe.sh [REQUESTS] [CHANNELS] [DELAY_MS]     defaults: 2000 probes, 100 channels, 1000 ms
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
requests=${1:-2000}
channels=${2:-100}
delay=${3:-1000}

if [[ -z "${TESSAVI_BENCH_INSIDE:-}" ]]; then
  cd "$root"
  scripts/install-deps.sh --bench
  out=$root/bench/out/probe
  mkdir -p "$out"
  # The build folder stays for the next run.
  rm -f "$out"/*.txt "$out"/*.json "$out"/*.stdout "$out"/*.stderr "$out"/threads-peak
  cmake -S "$root" -B "$out/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSAVI_TESTS=ON \
    -DTESSAVI_BENCH=ON >/dev/null
  ninja -C "$out/build" -j2 tessavi tessavi-fake-upstream tessavi-mint-cookie \
    tessavi-bench-probe-load >/dev/null
  export TESSAVI_BENCH_INSIDE=1 BENCH_OUT=$out
  exec unshare -n bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$requests" "$channels" "$delay"
fi

# ---- inside the namespace ----
out=$BENCH_OUT
bin=$out/build
cd "$root"
# Every probe holds a connection from the client and one to the upstream: two descriptors in the
# service, one in the client and one in the upstream.
ulimit -n "$(ulimit -Hn)"
if (($(ulimit -n) < 2 * requests + 256)); then
  echo "probe.sh: $requests probes need more open files than the limit of $(ulimit -n)" >&2
  exit 1
fi
pids=()
dbdir=$(mktemp -d /tmp/tessavi-bench-db-XXXXXX)
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  scripts/mariadb.sh kill "$dbdir" >/dev/null 2>&1 || true
  rm -rf "$dbdir"
}
trap cleanup EXIT

"$bin/tests/tessavi-fake-upstream" --delay-ms "$delay" >"$out/upstream.stdout" 2>&1 &
pids+=("$!")
for _ in $(seq 1 100); do
  grep -q '^listening on ' "$out/upstream.stdout" && break
  sleep 0.05
done
upstream=$(sed -n 's/^listening on //p' "$out/upstream.stdout" | head -n1)
[[ -n $upstream ]] || { echo "probe.sh: the fake upstream did not start" >&2; exit 1; }

scripts/mariadb.sh start "$dbdir" 3366
{
  echo "CREATE DATABASE quenlo_v2 CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci; USE quenlo_v2;"
  cat scripts/schema.sql
  echo "CREATE USER 'tessavi'@'127.0.0.1' IDENTIFIED BY 'bench-pw';
        GRANT SELECT ON quenlo_v2.* TO 'tessavi'@'127.0.0.1';
        GRANT UPDATE ON quenlo_v2.channels TO 'tessavi'@'127.0.0.1';
        INSERT INTO users (id, username, password, role, status) VALUES (1, 'operator', '-', 100, 1);"
  for i in $(seq 1 "$channels"); do
    echo "INSERT INTO channels (id, name, \`key\`, base_url, models, status)
          VALUES ($i, 'bench-$i', 'sk-bench-$i', '$upstream', 'gpt-4o-mini', 1);"
  done
} | scripts/mariadb.sh sql "$dbdir"

secret=bench-secret
DB_HOST=127.0.0.1 DB_PORT=3366 DB_USER=tessavi DB_PASSWORD=bench-pw DB_NAME=quenlo_v2 \
  SESSION_SECRET=$secret "$bin/src/tessavi" >"$out/tessavi.stdout" 2>"$out/tessavi.stderr" &
tessavi=$!
pids+=("$tessavi")
cookie=$("$bin/bench/tessavi-mint-cookie" "$secret" 1 operator)

for _ in $(seq 1 200); do
  curl -s -o /dev/null http://127.0.0.1:8080/static/css/style.css && break
  sleep 0.05
done
threads() { ls "/proc/$tessavi/task" | wc -l; }

# One probe first: the service makes its HTTP client on first use.
curl -s -H "Cookie: $cookie" http://127.0.0.1:8080/api/channel/1/test >"$out/first.json"
grep -q '"success":true' "$out/first.json" || { cat "$out/first.json" >&2; exit 1; }
before=$(threads)
load_before=$(cut -d' ' -f1-3 /proc/loadavg)

peak_file=$out/threads-peak
(
  peak=0
  while kill -0 "$tessavi" 2>/dev/null; do
    n=$(threads 2>/dev/null || echo 0)
    ((n > peak)) && { peak=$n; echo "$peak" >"$peak_file"; }
    sleep 0.02
  done
) &
sampler=$!
pids+=("$sampler")

"$bin/bench/tessavi-bench-probe-load" --direct "$upstream" "$requests" "$delay" \
  >"$out/direct.txt" 2>"$out/direct.stderr" || { cat "$out/direct.stderr" >&2; exit 1; }

"$bin/bench/tessavi-bench-probe-load" http://127.0.0.1:8080 "$cookie" "$channels" "$requests" \
  "$delay" >"$out/load.txt" 2>"$out/load.stderr" || status=$?
sleep 0.2
kill "$sampler" 2>/dev/null || true
after=$(threads)

printf '\n%s probes over %s channels, upstream delay %s ms, %s cores, load before: %s\n' \
  "$requests" "$channels" "$delay" "$(nproc)" "$load_before"
echo "-- through the service:"
cat "$out/load.txt"
echo "service threads: before $before, peak during $(cat "$peak_file" 2>/dev/null || echo "$before"), after $after"
echo "service RSS after the load: $(awk '/VmRSS/ {print $2 " " $3}' "/proc/$tessavi/status")"
echo "-- baseline, the same requests straight to the upstream:"
cat "$out/direct.txt"
if [[ ${status:-0} != 0 ]]; then
  echo "probe.sh: not every probe succeeded; first errors:" >&2
  head -n 5 "$out/load.stderr" >&2
  exit 1
fi
