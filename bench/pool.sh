#!/usr/bin/env bash
# Statements kept prepared and database workers on demand, against the database's own limit and
# against the build before them, in one run: a private MariaDB with 1000 channels whose upstream
# is a fast nginx on loopback (`return 200 '{"choices":[]}'`), and three interleaved rounds (the
# order turned each round) of
#   raw     bench/raw_sequence.cpp over 20 connections: a status change's statements (the account
#           lookup, the channel lookup, START TRANSACTION, the UPDATE, COMMIT), a probe's two
#           database steps (the channel lookup, then the transaction with its UPDATE), and
#           bench/raw_query.cpp's channel list SELECT;
#   before  the service built from REVISION (default d724382, the build before the pool's grace);
#   after   the service built from this tree;
# each service under wrk (2 threads, 64 connections, SECONDS each, signed in): PUT
# /api/channel/:id/status with ids and statuses drawn at random over the 1000 channels, GET
# /api/channel/:id/test likewise, GET /api/channels. Every figure is the median of the three
# rounds. Goals: PUT status and the probe >= 0.8 x their raw sequence and >= 1.5 x before; the
# list >= 0.9 x the raw SELECT; nothing slower than before; under this steady load at most 0.01
# new database connections per operation (the pool keeps a burst's connections for a grace
# instead of closing all but 5 as they come back), and mariadbd's and the service's CPU per
# status change and per probe each at most 2/3 of before's. Then the service's threads, sampled
# from /proc: at idle, during 2000 concurrent probes (goal: at most 8 at idle, at most 8 + 20
# under load) and a minute after them, when the extra database workers have ended.
#
# Next to each figure: the load of the machine (bench_load), the database's statements per
# operation (its own counters: prepares, executes, closes, transactions) and the CPU time per
# operation of mariadbd and of the service. With TESSAVI_BENCH_PROFILE=1 a perf profile of the
# whole machine during the status change of each build follows the rounds (bench/out/pool/
# perf-status-*.txt: CPU by program, mariadbd's and the service's hottest functions).
#
#   bench/pool.sh [SECONDS] [REVISION]      defaults: 10 s per measurement, d724382
#   TESSAVI_BENCH_BEFORE=/path/to/tessavi bench/pool.sh    another binary as "before"
#   TESSAVI_BENCH_EXTRA=/path/to/tessavi bench/pool.sh     one more build in every round ("extra")
set -euo pipefail
bench_name=pool
bench_targets=(tessavi tessavi-hash-password tessavi-mint-cookie tessavi-bench-raw-query
  tessavi-bench-raw-sequence tessavi-bench-probe-load)
source "$(dirname "$0")/lib.sh"
seconds=${1:-10}
revision=${2:-d724382}
bench_before "$revision"
bench_enter "$@"
# Every probe of the load comes from 127.0.0.1, each on its own connection: the service's bound
# per client address (256 by default) would refuse most of them.
export MAX_CONNECTIONS_PER_CLIENT=4096
after_bin=$bench_build/src/tessavi
# An experiment's binary measured alongside in every round, as "extra" (TESSAVI_BENCH_EXTRA).
extra_bin=${TESSAVI_BENCH_EXTRA:-}
binary_of() {
  case $1 in
    before) echo "$before_bin" ;;
    after) echo "$after_bin" ;;
    extra) echo "$extra_bin" ;;
  esac
}
nginx_port=8082
db="127.0.0.1 $bench_db_port tessavi bench-pw quenlo_v2"

# The fast upstream: Debian's nginx-light, one worker, answering every request at once.
mkdir -p "$out/nginx-tmp"
cat >"$out/nginx.conf" <<NGINX
daemon off;
worker_processes 1;
worker_rlimit_nofile 16384;
pid $out/nginx.pid;
error_log $out/nginx-error.log;
events { worker_connections 8192; }
http {
  access_log off;
  keepalive_requests 100000000;
  client_body_temp_path $out/nginx-tmp;
  proxy_temp_path $out/nginx-tmp;
  fastcgi_temp_path $out/nginx-tmp;
  uwsgi_temp_path $out/nginx-tmp;
  scgi_temp_path $out/nginx-tmp;
  server {
    listen 127.0.0.1:$nginx_port;
    location / { default_type application/json; return 200 '{"choices":[]}'; }
    location = /nginx-status { stub_status; }
  }
}
NGINX
nginx -c "$out/nginx.conf" -p "$out" &
bench_pids+=("$!")
bench_wait_http "http://127.0.0.1:$nginx_port/"

bench_db_start
bench_seed_relay_channels 1000
echo "USE quenlo_v2; UPDATE channels SET base_url = 'http://127.0.0.1:$nginx_port';" | bench_sql
mariadbd_pid=$(cat "$bench_dbdir/mysqld.pid")
cookie=$(bench_cookie)
base=http://127.0.0.1:8080

# wrk scripts: each wrk thread draws its own sequence of channels (and statuses).
for kind in status probe; do
  cat >"$out/$kind.lua" <<LUA
local threads = 0
function setup(thread)
  threads = threads + 1
  thread:set("seed", threads)
end
function init(args)
  math.randomseed(seed * 7919)
end
function request()
  local id = math.random(1000)
  if "$kind" == "status" then
    return wrk.format("PUT", "/api/channel/" .. id .. "/status",
      { ["Cookie"] = "$cookie", ["Content-Type"] = "application/json" },
      '{"status":' .. math.random(2) .. '}')
  end
  return wrk.format("GET", "/api/channel/" .. id .. "/test", { ["Cookie"] = "$cookie" })
end
LUA
done

# CPU time (clock ticks) a process has used, all its threads together.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
# Context switches of a process's threads now (threads that ended took theirs along).
switches() { cat /proc/"$1"/task/*/status 2>/dev/null | awk '/ctxt_switches/ { n += $2 } END { print n }'; }
# The CPU seconds used so far by this shell's ended children (`times`, second line), read from a
# file: `times` in a pipeline would run in a subshell of its own.
children_seconds() {
  awk 'NR == 2 { t = 0; for (i = 1; i <= 2; i++) { split($i, p, "m"); t += p[1] * 60 + p[2] }
        print t }' "$1"
}
# The database's counters that show what an operation sent.
db_counters() {
  echo "SHOW GLOBAL STATUS WHERE Variable_name IN ('Com_stmt_prepare', 'Com_stmt_execute',
        'Com_stmt_close', 'Com_stmt_reprepare', 'Com_begin', 'Com_commit', 'Connections');" |
    bench_sql -N
}

# The upstream's connections accepted and requests answered so far.
nginx_counts() { curl -s "http://127.0.0.1:$nginx_port/nginx-status" | awk 'NR == 3 { print $1, $3 }'; }

# measure ROUND BUILD FIGURE COMMAND...: runs the load command, then records in figures.tsv its
# rate, p50, p99, the load before it, mariadbd's and the service's CPU milliseconds per
# operation and the database's statements per operation. The command leaves its output in
# $out/ROUND-BUILD-FIGURE.txt.
measure() {
  local round=$1 build=$2 figure=$3
  shift 3
  local file=$out/$round-$build-$figure.txt load db0 svc0 db1 svc1 sw0 sw1 dbsw0 dbsw1
  load=$(bench_load)
  db_counters >"$file.counters-before"
  local up0 up1
  up0=$(nginx_counts)
  db0=$(cpu_ticks "$mariadbd_pid")
  svc0=0 sw0=0
  [[ $build != raw ]] && svc0=$(cpu_ticks "$tessavi") && sw0=$(switches "$tessavi")
  dbsw0=$(switches "$mariadbd_pid")
  times >"$file.times-before"
  "$@" >"$file"
  times >"$file.times-after"
  db1=$(cpu_ticks "$mariadbd_pid")
  svc1=0 sw1=0
  [[ $build != raw ]] && svc1=$(cpu_ticks "$tessavi") && sw1=$(switches "$tessavi")
  dbsw1=$(switches "$mariadbd_pid")
  db_counters >"$file.counters-after"
  up1=$(nginx_counts)
  local ops rate p50 p99
  if [[ $build == raw ]]; then
    ops=$(awk '$1 == "operations" || $1 == "statements" { n = $2 } END { print n }' "$file")
    rate=$(awk '$1 == "operations/s" || $1 == "statements/s" { print $2 }' "$file")
    p50=$(awk '$1 == "p50_ms" { print $2 }' "$file")
    p99=$(awk '$1 == "p99_ms" { print $2 }' "$file")
  else
    if grep -q "Non-2xx\|Socket errors" "$file"; then
      echo "pool.sh: $build $figure saw errors:" >&2
      cat "$file" >&2
      exit 1
    fi
    ops=$(awk '$2 == "requests" && $3 == "in" { print $1 }' "$file")
    rate=$(awk '$1 == "Requests/sec:" { print $2 }' "$file")
    p50=$(bench_to_ms "$(awk '$1 == "50%" { print $2 }' "$file")")
    p99=$(bench_to_ms "$(awk '$1 == "99%" { print $2 }' "$file")")
  fi
  # bench/raw_query.cpp prints no count: its rate over the run's length.
  [[ -n $ops ]] || ops=$(awk -v r="$rate" -v s="$seconds" 'BEGIN { printf "%d", r * s }')
  local per_op
  per_op=$(join <(sort "$file.counters-before") <(sort "$file.counters-after") | awk -v n="$ops" '
    { d[$1] = ($3 - $2) / n }
    END { printf "prepare %.2f, execute %.2f, close %.2f, begin %.2f, commit %.2f, connect %.3f",
            d["Com_stmt_prepare"], d["Com_stmt_execute"], d["Com_stmt_close"], d["Com_begin"],
            d["Com_commit"], d["Connections"] }')
  local client_s
  client_s=$(awk -v a="$(children_seconds "$file.times-before")" \
    -v b="$(children_seconds "$file.times-after")" 'BEGIN { print b - a }')
  per_op+=$(awk -v c="$client_s" -v s=$((sw1 - sw0)) -v d=$((dbsw1 - dbsw0)) -v n="$ops" 'BEGIN {
    printf "; load client CPU %.3f ms; context switches: service %.1f, mariadbd %.1f",
      c * 1000 / n, s / n, d / n }')
  per_op+=$(awk -v a="$up0" -v b="$up1" -v n="$ops" 'BEGIN { split(a, x, " "); split(b, y, " ")
    if (y[2] - x[2] > 2) printf "; upstream: %.2f requests, %.2f new connections", (y[2] - x[2] - 1) / n, (y[1] - x[1]) / n }')
  local tick_ms=$((1000 / $(getconf CLK_TCK)))
  # New database connections per operation, a column of its own for the summary.
  local connects
  connects=$(join <(sort "$file.counters-before") <(sort "$file.counters-after") |
    awk -v n="$ops" '$1 == "Connections" { printf "%.4f", ($3 - $2) / n }')
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$round" "$build" "$figure" "$rate" "$p50" \
    "$p99" "$(awk -v t=$((db1 - db0)) -v n="$ops" -v k="$tick_ms" 'BEGIN { printf "%.3f", t * k / n }')" \
    "$(awk -v t=$((svc1 - svc0)) -v n="$ops" -v k="$tick_ms" 'BEGIN { printf "%.3f", t * k / n }')" \
    "$per_op" "$load" "$connects" >>"$out/figures.tsv"
  printf '  round %s %-6s %-6s %10s /s  p50 %8s ms  p99 %8s ms  (%s)\n' "$round" "$build" \
    "$figure" "$rate" "$p50" "$p99" "$load"
}

server_start() {
  TESSAVI_BENCH_SERVER=$1 bench_server_start
  # A status change and a probe answer as they should, before any load.
  local answer
  answer=$(curl -s -X PUT -H "Cookie: $cookie" -H 'Content-Type: application/json' \
    -d '{"status":1}' "$base/api/channel/1/status")
  [[ $answer == *'"success":true'* ]] || { echo "pool.sh: status change: $answer" >&2; exit 1; }
  answer=$(curl -s -H "Cookie: $cookie" "$base/api/channel/1/test")
  [[ $answer == *'"success":true'* ]] || { echo "pool.sh: probe: $answer" >&2; exit 1; }
}
server_stop() {
  kill "$tessavi"
  wait "$tessavi" || true
}

run_raw() {
  local round=$1
  measure "$round" raw status "$bench_build/bench/tessavi-bench-raw-sequence" status $db 20 "$seconds"
  measure "$round" raw probe "$bench_build/bench/tessavi-bench-raw-sequence" probe $db 20 "$seconds"
  measure "$round" raw list "$bench_build/bench/tessavi-bench-raw-query" $db 20 "$seconds"
}
run_service() {
  local round=$1 build=$2 bin
  bin=$(binary_of "$build")
  server_start "$bin"
  wrk -t2 -c64 -d2s -s "$out/status.lua" "$base" >/dev/null  # warm-up: connections, statements
  measure "$round" "$build" status wrk --latency -t2 -c64 -d"${seconds}s" -s "$out/status.lua" "$base"
  measure "$round" "$build" probe wrk --latency -t2 -c64 -d"${seconds}s" -s "$out/probe.lua" "$base"
  measure "$round" "$build" list wrk --latency -t2 -c64 -d"${seconds}s" -H "Cookie: $cookie" \
    "$base/api/channels"
  server_stop
}

printf 'pool.sh: %s s per measurement, before = %s, %s cores\n' "$seconds" "$revision" "$(nproc)"
: >"$out/figures.tsv"
orders=("raw before after" "after raw before" "before after raw")
[[ -n $extra_bin ]] && orders=("raw before after extra" "after extra raw before"
  "extra raw before after")
for round in 1 2 3; do
  for build in ${orders[round - 1]}; do
    if [[ $build == raw ]]; then
      run_raw "$round"
    else
      run_service "$round" "$build"
    fi
  done
done

# The service's threads: at idle, during 2000 probes at once (each on its own connection, ids
# going round the 1000 channels), after them, and for the current build a minute later.
threads_of() {
  local build=$1 bin
  bin=$(binary_of "$build")
  server_start "$bin"
  sleep 1
  local idle peak after late=-
  idle=$(bench_threads "$tessavi")
  bench_thread_sampler_start "$tessavi" "$out/threads-$build"
  local load
  load=$(bench_load)
  "$bench_build/bench/tessavi-bench-probe-load" "$base" "$cookie" 1000 2000 0 \
    >"$out/probes-$build.txt" 2>"$out/probes-$build.stderr" ||
    { echo "pool.sh: 2000 probes on $build:" >&2; head -5 "$out/probes-$build.stderr" >&2; exit 1; }
  bench_thread_sampler_stop
  peak=$(cat "$out/threads-$build")
  after=$(bench_threads "$tessavi")
  if [[ $build == after ]]; then
    sleep 65
    late=$(bench_threads "$tessavi")
  fi
  server_stop
  printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$build" "$idle" "$peak" "$after" "$late" "$load" \
    >>"$out/threads.tsv"
  printf '  threads %-6s idle %s, peak during 2000 probes %s, right after %s, 65 s later %s (%s)\n' \
    "$build" "$idle" "$peak" "$after" "$late" "$load"
}
: >"$out/threads.tsv"
threads_of before
threads_of after

if [[ -n ${TESSAVI_BENCH_PROFILE:-} ]]; then
  for build in before after ${extra_bin:+extra}; do
    server_start "$(binary_of "$build")"
    wrk -t2 -c64 -d2s -s "$out/status.lua" "$base" >/dev/null
    bench_profile_start "status-$build"
    wrk -t2 -c64 -d"${seconds}s" -s "$out/status.lua" "$base" >"$out/profiled-$build.txt"
    bench_profile_stop "status-$build"
    server_stop
  done
fi

# Medians of the three rounds.
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
fig() { awk -F'\t' -v b="$1" -v f="$2" -v c="$3" '$2 == b && $3 == f { print $c }' "$out/figures.tsv" | median; }
# The rest of the row (per-operation CPU and statements) of the round whose rate is the median.
detail() {
  local m
  m=$(fig "$1" "$2" 4)
  awk -F'\t' -v b="$1" -v f="$2" -v m="$m" '$2 == b && $3 == f && $4 == m {
    printf "mariadbd %s ms, service %s ms CPU per operation; %s", $7, $8, $9; exit }' \
    "$out/figures.tsv"
}
loads() { awk -F'\t' -v b="$1" -v f="$2" '$2 == b && $3 == f { printf "%s%s", sep, $10; sep = "; " }' "$out/figures.tsv"; }

echo
printf '%-7s %-7s %11s %9s %9s  %s\n' figure build "median /s" "p50 ms" "p99 ms" "per operation (round of the median)"
for figure in status probe list; do
  for build in raw before after ${extra_bin:+extra}; do
    printf '%-7s %-7s %11s %9s %9s  %s\n' "$figure" "$build" "$(fig $build $figure 4)" \
      "$(fig $build $figure 5)" "$(fig $build $figure 6)" "$(detail $build $figure)"
  done
done

declare -A names=([status]="PUT status" [probe]="probe (fast upstream)" [list]="GET /api/channels")
for figure in status probe list; do
  after=$(fig after $figure 4)
  raw=$(fig raw $figure 4)
  before=$(fig before $figure 4)
  of_raw=$(bench_ratio "$after" "$raw")
  of_before=$(bench_ratio "$after" "$before")
  goal=0.8
  [[ $figure == list ]] && goal=0.9
  rates="$after vs raw $raw, before $before; p99 $(fig after $figure 6) vs before $(fig before $figure 6) ms"
  bench_summary "pool: ${names[$figure]} after / raw" "$of_raw ($rates)" ">= $goal" \
    "$(bench_verdict "$of_raw" ">=" "$goal")" "$(loads after $figure)"
  if [[ $figure == list ]]; then
    bench_summary "pool: ${names[$figure]} after / before" "$of_before" ">= 1 (not worse)" \
      "$(bench_verdict "$of_before" ">=" 1)" "$(loads before $figure)"
  else
    bench_summary "pool: ${names[$figure]} after / before" "$of_before" ">= 1.5" \
      "$(bench_verdict "$of_before" ">=" 1.5)" "$(loads before $figure)"
  fi
  printf '%-22s after/raw %s (goal >= %s), after/before %s\n' "${names[$figure]}" "$of_raw" "$goal" \
    "$of_before"
done
# The pool's reuse under the steady load: new connections and CPU per operation (medians of the
# rounds), after against before.
for figure in status probe; do
  connects=$(fig after $figure 11)
  bench_summary "pool: new DB connections per op, ${names[$figure]}" \
    "$connects (before $(fig before $figure 11))" "<= 0.01" \
    "$(bench_verdict "$connects" "<=" 0.01)" "$(loads after $figure)"
  for column in 7 8; do
    who=mariadbd
    [[ $column == 8 ]] && who=service
    cpu_ratio=$(bench_ratio "$(fig after $figure $column)" "$(fig before $figure $column)")
    bench_summary "pool: $who CPU per op after / before, ${names[$figure]}" \
      "$cpu_ratio ($(fig after $figure $column) vs $(fig before $figure $column) ms)" "<= 0.67" \
      "$(bench_verdict "$cpu_ratio" "<=" 0.67)" "$(loads after $figure)"
  done
  printf '%-22s new connections per op: after %s, before %s; CPU per op after/before: mariadbd %s, service %s\n' \
    "${names[$figure]}" "$connects" "$(fig before $figure 11)" \
    "$(bench_ratio "$(fig after $figure 7)" "$(fig before $figure 7)")" \
    "$(bench_ratio "$(fig after $figure 8)" "$(fig before $figure 8)")"
done
read -r _ idle peak after late load <<<"$(awk -F'\t' '$1 == "after"' "$out/threads.tsv")"
bounded=$( ((idle <= 8 && late <= 8 && peak <= 28)) && echo met || echo missed)
before_threads=$(awk -F'\t' '$1 == "before" { printf "before build: idle %s, peak %s", $2, $3 }' "$out/threads.tsv")
bench_summary "pool: service threads (2000 probes at once)" \
  "idle $idle, peak $peak, right after $after, 65 s later $late ($before_threads)" \
  "<= 8 idle, <= 28 under load" "$bounded" "$load"
echo
awk -F'\t' '$1 ~ /^pool:/ { printf "%-46s | %-70s | %-9s | %-6s | %s\n", $1, $2, $3, $4, $5 }' \
  "$bench_summary_file" | tail -n 13
