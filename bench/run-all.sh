#!/usr/bin/env bash
# Every benchmark, one after the other, in one network namespace of its own (loopback only):
# release build, a private MariaDB per script, the bench upstream; bounded in time (about four
# minutes besides the build). Each script prints its own table; the summary of every figure with
# its goal, verdict and the load at measurement time comes last (also in bench/out/summary.tsv).
#
#   bench/run-all.sh [SECONDS]     seconds per wrk run, default 10
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-10}

if [[ -z ${TESSAVI_BENCH_INSIDE:-} ]]; then
  source "$root/bench/lib.sh"
  bench_build_targets "${bench_all_targets[@]}"
  rm -f "$bench_summary_file"
  bench_exec_inside "$(realpath "$0")" "$@"
fi

printf 'machine: %s cores, %s, kernel %s\n' "$(nproc)" \
  "$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)" "$(uname -r)"
"$root/bench/static.sh" "$seconds"
"$root/bench/channels.sh" "$seconds"
"$root/bench/login.sh" "$seconds"
"$root/bench/probe.sh"
"$root/bench/limits.sh"
"$root/bench/sweep.sh"
"$root/bench/hostile_sweep.sh"
"$root/bench/speed.sh" 10
"$root/bench/uptime.sh"
"$root/bench/sweep_store.sh"

echo
echo "== Summary =="
awk -F'\t' '{ printf "%-46s | %-70s | %-9s | %-6s | %s\n", $1, $2, $3, $4, $5 }' \
  "$root/bench/out/summary.tsv"
