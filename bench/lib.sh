# Shared parts of the benchmark scripts; sourced by bench/*.sh, never run on its own.
#
# A script sets `bench_name` (its output folder under bench/out) and `bench_targets` (what it
# needs built), sources this file and calls `bench_enter "$@"`. Outside a namespace that installs
# what is missing, builds the targets (release, in bench/out/build, kept between runs) and runs
# the script again as root inside a network namespace of its own, where only loopback exists and
# port 8080 is ours alone; bench/run-all.sh builds everything once and enters one namespace for
# all scripts. Inside, the helpers below start a private MariaDB, the service and the bench
# upstream, and turn wrk's output into figures.

bench_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bench_build=$bench_root/bench/out/build
bench_summary_file=$bench_root/bench/out/summary.tsv
bench_db_port=3366
bench_secret=bench-secret
bench_operator_password=bench-operator-pw
bench_all_targets=(tessavi tessavi-hash-password tessavi-mint-cookie tessavi-bench-channels-json
  tessavi-bench-probe-load tessavi-bench-upstream tessavi-bench-raw-query
  tessavi-bench-bcrypt-loop tessavi-bench-httpclient tessavi-bench-hold tessavi-bench-raw-sequence
  tessavi-bench-stream-upstream tessavi-bench-speed-load tessavi-bench-store-write)
bench_pids=()
bench_dbdir=

# Release build of the named targets.
bench_build_targets() {
  (cd "$bench_root" && scripts/install-deps.sh --bench)
  cmake -S "$bench_root" -B "$bench_build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DTESSAVI_TESTS=OFF -DTESSAVI_BENCH=ON >/dev/null
  ninja -C "$bench_build" -j2 "$@" >/dev/null
}

# bench_before REVISION: sets before_bin to the release service as it was at REVISION, built once
# (outside the namespace) into bench/out/before-REVISION from the tree git exports: never a
# worktree of the repository, never committed (bench/out is ignored). TESSAVI_BENCH_BEFORE names
# another binary instead. Call it before bench_enter.
bench_before() {
  local dir=$bench_root/bench/out/before-$1
  before_bin=${TESSAVI_BENCH_BEFORE:-$dir/build/src/tessavi}
  [[ -z ${TESSAVI_BENCH_INSIDE:-} && ! -x $before_bin ]] || return 0
  rm -rf "$dir/src"
  mkdir -p "$dir/src"
  git -C "$bench_root" archive "$1" | tar -x -C "$dir/src"
  cmake -S "$dir/src" -B "$dir/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DTESSAVI_WERROR=OFF -DTESSAVI_TESTS=OFF >/dev/null
  ninja -C "$dir/build" -j2 tessavi >/dev/null
}

bench_enter() {
  if [[ -z ${TESSAVI_BENCH_INSIDE:-} ]]; then
    bench_build_targets "${bench_targets[@]}"
    bench_exec_inside "$(realpath "$0")" "$@"
  fi
  out=$bench_root/bench/out/$bench_name
  rm -rf "$out"
  mkdir -p "$out"
  cd "$bench_root"
  # Thousands of connections: every one is a descriptor in the service and in the load client.
  ulimit -n "$(ulimit -Hn)"
  trap bench_cleanup EXIT
}

# Runs the command in a network namespace of its own, in a session of its own. The kernel shares
# the CPU first between sessions (autogroups) and only then between their threads, whatever their
# nice values: a build in another session would take half the machine from the measurement. The
# benchmark's session gets the weight of nice -10 instead (what other sessions are doing is still
# reported next to every figure).
bench_exec_inside() {
  export TESSAVI_BENCH_INSIDE=1
  exec setsid --wait unshare -n bash -c \
    'ip link set lo up && { echo -10 >/proc/self/autogroup || true; } 2>/dev/null && exec "$0" "$@"' "$@"
}

bench_cleanup() {
  local p
  # Children first: a wrapper (TESSAVI_BENCH_WRAP) leaves the service running otherwise.
  for p in "${bench_pids[@]}"; do pkill -P "$p" 2>/dev/null || true; done
  for p in "${bench_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${bench_pids[@]}"; do wait "$p" 2>/dev/null || true; done
  if [[ -n $bench_dbdir ]]; then
    scripts/mariadb.sh kill "$bench_dbdir" >/dev/null 2>&1 || true
    rm -rf "$bench_dbdir"
  fi
}

# A private MariaDB on 127.0.0.1:3366 with the relay's two tables, the service's own database
# user (SELECT, UPDATE on channels) and an operator account (id 1, cost-10 hash of
# $bench_operator_password).
bench_db_start() {
  bench_dbdir=$(mktemp -d /tmp/tessavi-bench-db-XXXXXX)
  scripts/mariadb.sh start "$bench_dbdir" "$bench_db_port"
  local hash
  hash=$("$bench_build/tessavi-hash-password" "$bench_operator_password" 10)
  {
    echo "CREATE DATABASE quenlo_v2 CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;"
    echo "USE quenlo_v2;"
    cat scripts/schema.sql
    echo "CREATE USER 'tessavi'@'127.0.0.1' IDENTIFIED BY 'bench-pw';
          GRANT SELECT ON quenlo_v2.* TO 'tessavi'@'127.0.0.1';
          GRANT UPDATE ON quenlo_v2.channels TO 'tessavi'@'127.0.0.1';
          INSERT INTO users (id, username, password, role, status)
            VALUES (1, 'operator', '$hash', 100, 1);"
  } | bench_sql
}

# Runs SQL from standard input in the bench database.
bench_sql() {
  scripts/mariadb.sh sql "$bench_dbdir" "$@"
}

# COUNT channels shaped like a relay's: mixed statuses, some NULL base URLs and test models.
bench_seed_relay_channels() {
  echo "USE quenlo_v2;
        INSERT INTO channels (type, \`key\`, name, status, base_url, test_model, models,
          response_time, test_time, created_time)
        SELECT seq % 5, CONCAT('sk-', LPAD(seq, 48, '0')),
               CONCAT(IF(seq % 3, 'openai', 'azure'), '-渠道-', LPAD(seq, 4, '0')),
               IF(seq % 7 = 0, 2, IF(seq % 11 = 0, 3, 1)),
               IF(seq % 4, CONCAT('https://api', seq % 17, '.upstream.example/v1'), NULL),
               IF(seq % 2, 'gpt-4o-mini', NULL),
               'gpt-4o,gpt-4o-mini,gpt-4-turbo,gpt-3.5-turbo,text-embedding-3-small,o1-mini',
               300 + seq % 900, 1700000000 + seq, 1690000000 + seq
        FROM seq_1_to_$1;" | bench_sql
}

# Starts the release service on :8080 against the bench database and waits until it answers;
# its pid is in $tessavi. Standard output (request and statement logs) goes to a file, as a
# service's logs would. TESSAVI_BENCH_SERVER names another binary to measure (an older build,
# for a before/after comparison under the same conditions); TESSAVI_BENCH_WRAP a command that
# runs it (a heap profiler, say).
bench_server_start() {
  DB_HOST=127.0.0.1 DB_PORT=$bench_db_port DB_USER=tessavi DB_PASSWORD=bench-pw \
    DB_NAME=quenlo_v2 SESSION_SECRET=$bench_secret ${TESSAVI_BENCH_WRAP:-} \
    "${TESSAVI_BENCH_SERVER:-$bench_build/src/tessavi}" \
    >"$out/tessavi.stdout" 2>"$out/tessavi.stderr" &
  tessavi=$!
  bench_pids+=("$tessavi")
  bench_wait_http http://127.0.0.1:8080/static/css/style.css
}

# Waits until the address answers at all.
bench_wait_http() {
  local _
  for _ in $(seq 1 300); do
    curl -s -o /dev/null "$1" && return 0
    sleep 0.05
  done
  echo "$bench_name: $1 does not answer" >&2
  [[ -f $out/tessavi.stderr ]] && tail -n 20 "$out/tessavi.stderr" >&2
  exit 1
}

# The bench upstream on a free port, answering after DELAY_MS (further arguments go to it, see
# bench/upstream.cpp; NAME_upstream.stdout keeps its output when BENCH_UPSTREAM_NAME is set); its
# address is in $upstream.
bench_upstream_start() {
  local log=$out/${BENCH_UPSTREAM_NAME:-upstream}.stdout
  "$bench_build/bench/tessavi-bench-upstream" 0 "$@" >"$log" 2>&1 &
  bench_pids+=("$!")
  local _
  for _ in $(seq 1 100); do
    grep -q '^listening on ' "$log" && break
    sleep 0.05
  done
  upstream=$(sed -n 's/^listening on //p' "$log" | head -n1)
  [[ -n $upstream ]] || { echo "$bench_name: the bench upstream did not start" >&2; exit 1; }
}

# A "Cookie" header value of a signed-in session of the operator account.
bench_cookie() {
  local hash
  hash=$(echo "SELECT password FROM quenlo_v2.users WHERE id = 1" | bench_sql -N)
  "$bench_build/bench/tessavi-mint-cookie" "$bench_secret" 1 "$hash" operator
}

# With TESSAVI_BENCH_PROFILE=1, a CPU profile of the whole machine (perf, software clock, call
# graphs) around the measured load, kept as $out/perf-NAME.data with text reports next to it:
# CPU by process, by thread of the service, and the service's hottest functions. The profiler
# takes CPU itself: figures of a profiled run are not the benchmark's figures.
bench_profile_start() {
  [[ -n ${TESSAVI_BENCH_PROFILE:-} ]] || return 0
  perf record -a -e cpu-clock -F 999 -g -o "$out/perf-$1.data" 2>"$out/perf-$1.log" &
  bench_profiler=$!
  sleep 0.5
}
bench_profile_stop() {
  [[ -n ${TESSAVI_BENCH_PROFILE:-} ]] || return 0
  kill -INT "$bench_profiler"
  wait "$bench_profiler" || true
  local data=$out/perf-$1.data
  {
    echo "== CPU by program (share of all samples, 999 Hz on each core)"
    perf report -i "$data" --no-children -g none --sort pid --stdio 2>/dev/null |
      awk '/^ +[0-9]/ { sub(/%/, "", $1); sub(/^[0-9]+:/, "", $2); n[$2] += $1 }
           END { for (k in n) printf "%7.2f%%  %s\n", n[k], k }' | sort -rn | awk 'NR <= 15'
    echo "== by thread (tid:name)"
    bench_perf_top "$data" 40 --sort pid
    echo "== by program and library ([kernel.kallsyms]: system calls, the network stack, scheduling)"
    perf report -i "$data" --no-children -g none --sort pid,dso --stdio 2>/dev/null |
      awk '/^ +[0-9]/ { sub(/%/, "", $1); sub(/^[0-9]+:/, "", $2); n[$2 "  " $3] += $1 }
           END { for (k in n) printf "%7.2f%%  %s\n", n[k], k }' | sort -rn | awk 'NR <= 20'
    echo "== the service's hottest functions"
    bench_perf_top "$data" 40 --pid="$tessavi" --sort comm,dso,symbol
    if [[ -n $bench_dbdir ]]; then
      local db
      db=$(cat "$bench_dbdir/mysqld.pid")
      echo "== mariadbd's hottest functions"
      bench_perf_top "$data" 40 --pid="$db" --sort dso,symbol
    fi
  } >"$out/perf-$1.txt"
  echo "profile: $out/perf-$1.txt"
}

# bench_perf_top DATA COUNT ARGS...: the first COUNT lines of a perf report with ARGS (shares
# of all samples), without perf's padding.
bench_perf_top() {
  local data=$1 count=$2
  shift 2
  perf report -i "$data" --no-children -g none --stdio "$@" 2>/dev/null |
    awk -v n="$count" '/^ +[0-9]/ && shown++ < n { sub(/[ -]+$/, ""); print }'
}

# Peak resident memory (VmHWM) and current (VmRSS) of a process, in MiB.
bench_hwm() { awk '/VmHWM/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status"; }
bench_rss() { awk '/VmRSS/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status"; }
bench_threads() { ls "/proc/$1/task" | wc -l; }

# bench_thread_sampler_start PID FILE: the process's thread count every 20 ms, the highest seen
# written to FILE, until bench_thread_sampler_stop. Shell builtins only: forking a reader 50 times
# a second would take a good part of a core from the run it watches.
bench_thread_sampler_start() {
  local pid=$1 file=$2
  echo 0 >"$file"
  (
    peak=0
    exec {tick}<> <(:)
    while [[ -e /proc/$pid/status ]]; do
      while read -r key value; do
        [[ $key == Threads: ]] || continue
        ((value > peak)) && { peak=$value; echo "$peak" >"$file"; }
        break
      done <"/proc/$pid/status"
      read -r -t 0.02 -u "$tick" _ || true
    done
  ) 2>/dev/null &
  bench_sampler=$!
  bench_pids+=("$bench_sampler")
}
bench_thread_sampler_stop() { kill "$bench_sampler" 2>/dev/null || true; }

# What else the machine is doing right before a measurement: the 1-minute load average and the
# CPU taken over one second by processes other than this benchmark's own.
bench_load() {
  local others
  others=$(top -b -n 2 -d 1 -w 200 | awk '
    /^top -/ { n++ }
    n == 2 && $1 ~ /^[0-9]+$/ && $12 !~ /^(tessavi|wrk|mariadbd|nginx|top|bash|curl)/ { s += $9 }
    END { printf "%.0f", s }')
  printf 'load %s, others %s%% CPU' "$(cut -d' ' -f1 /proc/loadavg)" "$others"
}

# wrk's latency figures in milliseconds.
bench_to_ms() {
  awk -v v="$1" 'BEGIN {
    n = v + 0; u = v; sub(/^[0-9.]+/, "", u)
    if (u == "us") n /= 1000; else if (u == "s") n *= 1000; else if (u == "m") n *= 60000
    printf "%.2f", n }'
}

# wrk NAME ARGS...: one run with latency figures into $out/wrk-NAME.txt; errors end the script.
bench_wrk() {
  local name=$1
  shift
  wrk --latency "$@" >"$out/wrk-$name.txt"
  if grep -q "Non-2xx\|Socket errors" "$out/wrk-$name.txt"; then
    echo "$bench_name: $name saw errors:" >&2
    cat "$out/wrk-$name.txt" >&2
    exit 1
  fi
}
bench_rps() { awk '$1 == "Requests/sec:" { print $2 }' "$out/wrk-$1.txt"; }
bench_p() { bench_to_ms "$(awk -v k="$2%" '$1 == k { print $2 }' "$out/wrk-$1.txt")"; }

# One line of the summary that bench/run-all.sh prints: figure, measured, goal, verdict, load.
bench_summary() {
  mkdir -p "$(dirname "$bench_summary_file")"
  printf '%s\t%s\t%s\t%s\t%s\n' "$@" >>"$bench_summary_file"
}
# "met" when `measured OP goal` holds (OP one of >= <=), else "missed".
bench_verdict() {
  awk -v a="$1" -v op="$2" -v b="$3" 'BEGIN {
    ok = (op == ">=") ? (a + 0 >= b + 0) : (a + 0 <= b + 0); print ok ? "met" : "missed" }'
}
bench_ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# Anonymous resident memory (RssAnon) of a process in MiB: what our own allocations hold, without
# the shared libraries' pages.
bench_rss_anon() { awk '/RssAnon/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status"; }

# Median seconds of COUNT requests made one after another by curl, with the given curl arguments.
bench_curl_median() {
  local count=$1
  shift
  for _ in $(seq 1 "$count"); do
    curl -s -o /dev/null -w '%{time_total}\n' --max-time 30 "$@" || echo 999
  done | sort -n | awk '{ v[NR] = $1 } END { printf "%.4f", v[int((NR + 1) / 2)] }'
}
