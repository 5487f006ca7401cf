#!/usr/bin/env bash
# The static-file path: wrk against GET /static/js/dashboard.js on the release service and, in
# the same run, on nginx serving the same bytes from 127.0.0.1:8081. Prints requests/s, p50 and
# p99 of both and their ratio (goal: ours / nginx >= 0.9), and the service's peak memory.
#
#   bench/static.sh [SECONDS] [CONNECTIONS]     defaults: 10 s, 64 connections, 2 wrk threads
# With TESSAVI_BENCH_PROFILE=1, a profile of the service's run (bench/lib.sh); TESSAVI_BENCH_STATIC
# names the file (default static/js/dashboard.js).
set -euo pipefail
bench_name=static
bench_targets=(tessavi tessavi-hash-password tessavi-mint-cookie)
source "$(dirname "$0")/lib.sh"
bench_enter "$@"
seconds=${1:-10}
connections=${2:-64}
js=${TESSAVI_BENCH_STATIC:-static/js/dashboard.js}  # another built-in file, for an older build

bench_db_start
bench_server_start

mkdir -p "$(dirname "$out/www/$js")" "$out/nginx-tmp"
cp "$js" "$out/www/$js"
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
bench_pids+=("$(sleep 0.2; cat "$out/nginx.pid")")

ours=http://127.0.0.1:8080/$js
theirs=http://127.0.0.1:8081/$js
bench_wait_http "$theirs"
cmp <(curl -s "$ours") "$js"
cmp <(curl -s "$theirs") "$js"
idle=$(bench_hwm "$tessavi")

load=$(bench_load)
for s in tessavi nginx; do
  url=$ours
  [[ $s == nginx ]] && url=$theirs
  wrk -t2 -c"$connections" -d2s "$url" >/dev/null  # warm-up
  [[ $s == tessavi ]] && bench_profile_start static
  bench_wrk "$s" -t2 -c"$connections" -d"${seconds}s" "$url"
  [[ $s == tessavi ]] && bench_profile_stop static
done
peak=$(bench_hwm "$tessavi")
ratio=$(bench_ratio "$(bench_rps tessavi)" "$(bench_rps nginx)")

printf '\nGET /%s (%s bytes), wrk -t2 -c%s -d%ss, %s cores, %s\n' \
  "$js" "$(stat -c %s "$js")" "$connections" "$seconds" "$(nproc)" "$load"
printf '%-8s %12s %10s %10s\n' server "requests/s" "p50 ms" "p99 ms"
for s in tessavi nginx; do
  printf '%-8s %12s %10s %10s\n' "$s" "$(bench_rps $s)" "$(bench_p $s 50)" "$(bench_p $s 99)"
done
echo "ratio tessavi/nginx (requests/s): $ratio (goal >= 0.9)"
echo "tessavi VmHWM: idle $idle MiB, after the load $peak MiB"

bench_summary "static: requests/s ours/nginx" "$ratio ($(bench_rps tessavi) vs $(bench_rps nginx); p99 $(bench_p tessavi 99) vs $(bench_p nginx 99) ms)" ">= 0.9" "$(bench_verdict "$ratio" ">=" 0.9)" "$load"
bench_summary "memory: VmHWM idle" "$idle MiB" "< 30 MiB" "$(bench_verdict "$idle" "<=" 30)" "$load"
bench_summary "memory: VmHWM after static load" "$peak MiB" "< 30 MiB" "$(bench_verdict "$peak" "<=" 30)" "$load"
