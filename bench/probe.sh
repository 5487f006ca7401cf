#!/usr/bin/env bash
# Many probes at once: the release service with CHANNELS channels, all pointing at the bench
# upstream (bench/upstream.cpp) that answers after DELAY_MS, gets REQUESTS probes
# (GET /api/channel/:id/test, ids going round) at the same moment, each on its own connection.
# Goals: all done in under 3 s of wall time for 2000 probes and a 1 s upstream, the service's
# threads at most 8 before the load and at most 8 + 20 (the database workers' limit) during it,
# and the answers' `time` over the upstream's own delay by under 2 ms at the median. The upstream's own delay is what it logs for each request (from its handler's start
# to its answer), matched to the probe by the channel's key; with fewer channels than probes the
# figure is against the nominal DELAY_MS only. The baseline first: the same number of the
# probe's own requests sent by the load client straight to the upstream.
#
#   bench/probe.sh [REQUESTS] [CHANNELS] [DELAY_MS]    defaults: 2000 probes, as many channels, 1000 ms
set -euo pipefail
bench_name=probe
bench_targets=(tessavi tessavi-hash-password tessavi-mint-cookie tessavi-bench-probe-load
  tessavi-bench-upstream)
source "$(dirname "$0")/lib.sh"
bench_enter "$@"
# Every probe of the load comes from 127.0.0.1, each on its own connection: the service's bound
# per client address (256 by default) would refuse most of them.
export MAX_CONNECTIONS_PER_CLIENT=4096
requests=${1:-2000}
channels=${2:-$requests}
delay=${3:-1000}
if (($(ulimit -n) < 2 * requests + 256)); then
  echo "probe.sh: $requests probes need more open files than the limit of $(ulimit -n)" >&2
  exit 1
fi

bench_upstream_start "$delay"
bench_db_start
echo "USE quenlo_v2;
      INSERT INTO channels (id, name, \`key\`, base_url, models, status)
      SELECT seq, CONCAT('bench-', seq), CONCAT('sk-bench-', seq), '$upstream', 'gpt-4o-mini', 1
      FROM seq_1_to_$channels;" | bench_sql
bench_server_start
cookie=$(bench_cookie)

# One probe first: the service makes its HTTP client on first use.
curl -s -H "Cookie: $cookie" http://127.0.0.1:8080/api/channel/1/test >"$out/first.json"
grep -q '"success":true' "$out/first.json" || { cat "$out/first.json" >&2; exit 1; }
idle=$(bench_hwm "$tessavi")
before=$(bench_threads "$tessavi")

load_direct=$(bench_load)
"$bench_build/bench/tessavi-bench-probe-load" --direct "$upstream" "$requests" "$delay" \
  >"$out/direct.txt" 2>"$out/direct.stderr" || { cat "$out/direct.stderr" >&2; exit 1; }

bench_thread_sampler_start "$tessavi" "$out/threads-peak"
load=$(bench_load)
status=0
bench_profile_start probes
upstream_lines=$(wc -l <"$out/upstream.stdout")
# CPU time and time spent waiting for a CPU (run queue) of every service thread, from the
# scheduler's own counters, before and after the load.
schedstat() { for t in /proc/$tessavi/task/*; do echo "${t##*/} $(<"$t/comm") $(<"$t/schedstat")"; done; }
schedstat >"$out/sched-before.txt"
TESSAVI_BENCH_PROBE_TIMES=$out/reported.txt "$bench_build/bench/tessavi-bench-probe-load" \
  http://127.0.0.1:8080 "$cookie" "$channels" "$requests" "$delay" >"$out/load.txt" \
  2>"$out/load.stderr" || status=$?
bench_profile_stop probes
sleep 0.2
schedstat >"$out/sched-after.txt"
bench_thread_sampler_stop
after=$(bench_threads "$tessavi")
peak_threads=$(cat "$out/threads-peak")
peak=$(bench_hwm "$tessavi")

printf '\n%s probes over %s channels, upstream delay %s ms, %s cores\n' \
  "$requests" "$channels" "$delay" "$(nproc)"
echo "-- through the service ($load):"
cat "$out/load.txt"
echo "service threads: before $before, peak during $peak_threads, after $after"
# Per kind of thread: CPU used and time runnable but waiting for a CPU during the load.
join <(sort "$out/sched-before.txt") <(sort "$out/sched-after.txt") | awk '
  { kind = $6 == "sql" ? "database" : $6 == "httpclient" ? "probe client" : "I/O";
    cpu[kind] += ($7 - $3) / 1e6; wait[kind] += ($8 - $4) / 1e6; n[kind]++ }
  END { for (k in n) printf "  %-13s %2d thread(s): CPU %5.0f ms, waiting for a CPU %5.0f ms\n", k, n[k], cpu[k], wait[k] }' |
  sort
echo "-- baseline, the same requests straight to the upstream ($load_direct):"
cat "$out/direct.txt"
echo "tessavi VmHWM: before $idle MiB, after the probes $peak MiB"
if ((status != 0)); then
  echo "probe.sh: not every probe succeeded; first errors:" >&2
  head -n 5 "$out/load.stderr" >&2
  exit 1
fi

# Each probe's reported milliseconds minus the upstream's own delay for that channel's request.
own=
if ((channels >= requests)); then
  tail -n +"$((upstream_lines + 1))" "$out/upstream.stdout" | sed 's/^sk-bench-//' >"$out/held.txt"
  own=$(awk 'NR == FNR { held[$1] = $2 / 1000; next } ($1 in held) { print $2 - held[$1] }' \
    "$out/held.txt" "$out/reported.txt" | sort -n | awk '{ v[NR] = $1 }
    END { if (NR) printf "%.1f %.1f %.1f %d", v[int((NR + 1) / 2)], v[int(NR * 0.99 + 0.5)], v[NR], NR }')
  read -r own_median own_p99 own_max own_n <<<"$own"
  echo "reported time - the upstream's own delay for that request: median $own_median ms, p99 $own_p99 ms, max $own_max ms ($own_n probes)"
fi

wall=$(awk '/^wall time/ { print $5 }' "$out/load.txt")
direct_wall=$(awk '/^wall time/ { print $5 }' "$out/direct.txt")
overhead=$(awk '/^reported time/ { print $7 }' "$out/load.txt")
bounded=$( ((before <= 8 && peak_threads <= 28)) && echo met || echo missed)
bench_summary "probe: wall time of $requests probes" "$wall s (baseline straight to the upstream $direct_wall s)" "< 3 s" "$(bench_verdict "$wall" "<=" 3)" "$load"
bench_summary "probe: service threads" "before $before, peak $peak_threads, after $after" "<= 8 idle, <= 28 under load" "$bounded" "$load"
if [[ -n $own ]]; then
  bench_summary "probe: reported time - upstream's own delay, median" "$own_median ms (p99 $own_p99 ms; against the nominal $delay ms: $overhead ms)" "< 2 ms" "$(awk -v o="$own_median" 'BEGIN { print (o + 0 < 2) ? "met" : "missed" }')" "$load"
else
  bench_summary "probe: reported time - nominal upstream delay, median" "$overhead ms" "< 2 ms" "$(awk -v o="$overhead" 'BEGIN { print (o + 0 < 2) ? "met" : "missed" }')" "$load"
fi
bench_summary "memory: VmHWM after $requests probes" "$peak MiB" "< 30 MiB" "$(bench_verdict "$peak" "<=" 30)" "$load"
