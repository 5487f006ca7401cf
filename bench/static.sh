#!/usr/bin/env bash
# Throughput of the static-file path: wrk against GET /static/js/dashboard.js on our release
# binary and, in the same run, on nginx serving the same bytes from another loopback port.
# Prints requests/s, p50 and p99 latency of both, their ratio, and the service's memory.
# Runs as root inside a network namespace of its own, so port 8080 is ours alone.
#
#   bench/static.sh [SECONDS] [CONNECTIONS]     defaults: 10 s, 64 connections, 2 wrk threads
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-10}
connections=${2:-64}
js=static/js/dashboard.js

if [[ -z "${TESSAVI_BENCH_INSIDE:-}" ]]; then
  cd "$root"
  scripts/install-deps.sh --bench
  out=$root/bench/out/static
  rm -rf "$out"
  mkdir -p "$out"
  src=$root
  if (($(stat -c %s "$root/$js") < 4096)); then
    # The real script is not there yet: measure a copy of the sources with a placeholder of a
    # realistic size instead, leaving the working tree alone.
    echo "static.sh: $js is (nearly) empty; using a 48 KiB placeholder in a copy of the sources"
    src=$out/src
    mkdir -p "$src"
    (git ls-files -z; git ls-files -z --others --exclude-standard) |
      xargs -0 cp --parents -t "$src" 2>/dev/null || true
    : >"$src/$js"
    for i in $(seq 1 1200); do
      echo "function placeholder$i(rows) { return rows.filter((r) => r.status === $((i % 3 + 1))); }"
    done | head -c 49152 >"$src/$js" || true  # head ends the loop early
  fi
  cmake -S "$src" -B "$out/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSAVI_TESTS=OFF >/dev/null
  ninja -C "$out/build" -j2 tessavi >/dev/null
  export TESSAVI_BENCH_INSIDE=1 BENCH_OUT=$out BENCH_SRC=$src
  exec unshare -n bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$seconds" "$connections"
fi

# ---- inside the namespace ----
out=$BENCH_OUT
src=$BENCH_SRC
cd "$root"
pids=()
dbdir=$(mktemp -d /tmp/tessavi-bench-db-XXXXXX)
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [[ -f $out/nginx.pid ]] && kill "$(cat "$out/nginx.pid")" 2>/dev/null || true
  scripts/mariadb.sh kill "$dbdir" >/dev/null 2>&1 || true
  rm -rf "$dbdir"
}
trap cleanup EXIT

# The service needs its database to start; a private one with the schema will do.
scripts/mariadb.sh start "$dbdir" 3366
{
  echo "CREATE DATABASE quenlo_v2 CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci; USE quenlo_v2;"
  cat scripts/schema.sql
  echo "CREATE USER 'tessavi'@'127.0.0.1' IDENTIFIED BY 'bench-pw';
        GRANT SELECT ON quenlo_v2.* TO 'tessavi'@'127.0.0.1';
        GRANT UPDATE ON quenlo_v2.channels TO 'tessavi'@'127.0.0.1';"
} | scripts/mariadb.sh sql "$dbdir"

DB_HOST=127.0.0.1 DB_PORT=3366 DB_USER=tessavi DB_PASSWORD=bench-pw DB_NAME=quenlo_v2 \
  SESSION_SECRET=bench-secret "$out/build/src/tessavi" >"$out/tessavi.stdout" 2>"$out/tessavi.stderr" &
tessavi=$!
pids+=("$tessavi")

mkdir -p "$out/www/static/js" "$out/nginx-tmp"
cp "$src/$js" "$out/www/$js"
cat >"$out/nginx.conf" <<NGINX
worker_processes $(nproc);
pid $out/nginx.pid;
error_log $out/nginx-error.log;
events { worker_connections 4096; }
http {
  include /etc/nginx/mime.types;
  access_log $out/nginx-access.log;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000000;
  client_body_temp_path $out/nginx-tmp;
  proxy_temp_path $out/nginx-tmp;
  fastcgi_temp_path $out/nginx-tmp;
  uwsgi_temp_path $out/nginx-tmp;
  scgi_temp_path $out/nginx-tmp;
  server {
    listen 127.0.0.1:8081;
    root $out/www;
  }
}
NGINX
nginx -c "$out/nginx.conf" -p "$out"

wait_for() {
  for _ in $(seq 1 200); do
    curl -s -o /dev/null "$1" && return 0
    sleep 0.05
  done
  echo "static.sh: $1 does not answer" >&2
  cat "$out/tessavi.stderr" >&2
  exit 1
}
ours=http://127.0.0.1:8080/$js
theirs=http://127.0.0.1:8081/$js
wait_for "$ours"
wait_for "$theirs"
cmp <(curl -s "$ours") "$src/$js"
cmp <(curl -s "$theirs") "$src/$js"

rss() { awk '/VmRSS/ {print $2 " " $3}' "/proc/$1/status"; }
idle_rss=$(rss "$tessavi")

# wrk's latency figures in milliseconds.
to_ms() {
  awk -v v="$1" 'BEGIN {
    n = v + 0; u = v; sub(/^[0-9.]+/, "", u)
    if (u == "us") n /= 1000; else if (u == "s") n *= 1000; else if (u == "m") n *= 60000
    printf "%.3f", n }'
}
run() {  # $1 name, $2 url
  wrk -t2 -c"$connections" -d2s "$2" >/dev/null  # warm-up
  wrk -t2 -c"$connections" -d"${seconds}s" --latency "$2" >"$out/wrk-$1.txt"
  if grep -q "Non-2xx" "$out/wrk-$1.txt"; then
    echo "static.sh: $1 answered errors:" >&2
    cat "$out/wrk-$1.txt" >&2
    exit 1
  fi
}
field() { awk -v k="$2" '$1 == k {print $2}' "$out/wrk-$1.txt"; }

run tessavi "$ours"
run nginx "$theirs"
loaded_rss=$(rss "$tessavi")

rps_t=$(field tessavi Requests/sec:)
rps_n=$(field nginx Requests/sec:)
printf '\nGET /%s (%s bytes), wrk -t2 -c%s -d%ss, %s cores, load before: %s\n' \
  "$js" "$(stat -c %s "$src/$js")" "$connections" "$seconds" "$(nproc)" \
  "$(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-8s %12s %10s %10s\n' server "requests/s" "p50 ms" "p99 ms"
for s in tessavi nginx; do
  printf '%-8s %12s %10s %10s\n' "$s" "$(field $s Requests/sec:)" \
    "$(to_ms "$(field $s 50%)")" "$(to_ms "$(field $s 99%)")"
done
awk -v a="$rps_t" -v b="$rps_n" 'BEGIN { printf "ratio tessavi/nginx (requests/s): %.2f\n", a / b }'
echo "tessavi RSS: idle $idle_rss, after the load $loaded_rss"
echo "raw wrk output: $out/wrk-tessavi.txt $out/wrk-nginx.txt"
