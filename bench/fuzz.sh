#!/usr/bin/env bash
# Fuzzes the parts of the service that read outside input: the session cookie, request-body
# binding, the route table with the static file names, and the probe's reading of upstream
# answers (tests/fuzz/targets.cpp). Each target runs for SECONDS under libFuzzer with
# AddressSanitizer and UndefinedBehaviorSanitizer, one after the other, at the lowest priority;
# then the inputs it found that reach new code are merged into tests/fuzz/corpus/<target>/, which
# the g++ test build replays (fuzz_corpus_test). A broken property or a sanitizer report stops
# that target and leaves the input in bench/out/fuzz/artifacts/.
#
#   bench/fuzz.sh [SECONDS] [TARGET...]     defaults: 600 seconds; cookie bind router upstream
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-600}
shift || true
targets=("$@")
((${#targets[@]})) || targets=(cookie bind router upstream)

cd "$root"
scripts/install-deps.sh --bench
out=$root/bench/out/fuzz
mkdir -p "$out/artifacts" "$out/logs"
# libstdc++ 12's <expected> needs a compiler that reports C++20 concepts in full: clang 19 does,
# Debian 12's clang 14 and 16 do not.
CXX=clang++-19 cmake -S "$root" -B "$out/build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" -DTESSAVI_SANITIZE=ON -DTESSAVI_FUZZ=ON -DTESSAVI_TESTS=OFF \
  >/dev/null
nice -n 19 ninja -C "$out/build" -j2 "${targets[@]/#/tessavi-fuzz-}" >/dev/null

status=0
for target in "${targets[@]}"; do
  corpus=$root/tests/fuzz/corpus/$target
  found=$(mktemp -d "/tmp/tessavi-fuzz-$target-XXXXXX")
  log=$out/logs/$target.log
  # libFuzzer writes its log as fuzz-0.log in the working folder: one folder per target lets
  # several runs of this script share the build.
  work=$out/work/$target
  mkdir -p "$work"
  echo "== $target: ${seconds}s"
  # New inputs go to the first folder; the saved corpus seeds the run.
  if ! (cd "$work" && exec nice -n 19 "$out/build/tests/fuzz/tessavi-fuzz-$target" "$found" "$corpus" -jobs=1 -workers=1 \
      -max_total_time="$seconds" -max_len=8192 -timeout=20 -print_final_stats=1 \
      -artifact_prefix="$out/artifacts/$target-" >/dev/null 2>&1); then
    status=1
    echo "   FINDING: see $log and $out/artifacts/"
  fi
  mv "$work/fuzz-0.log" "$log"
  grep -E '^(Done|stat::number_of_executed_units|stat::average_exec_per_sec|stat::new_units_added|stat::peak_rss_mb)' "$log" | sed 's/^/   /' || true
  grep -E 'property broken|ERROR: AddressSanitizer|runtime error|ERROR: libFuzzer' "$log" | head -5 | sed 's/^/   /' || true
  # Only inputs that reach code the saved corpus does not are kept.
  before=$(find "$corpus" -type f | wc -l)
  nice -n 19 "$out/build/tests/fuzz/tessavi-fuzz-$target" -merge=1 -max_len=8192 "$corpus" "$found" \
    >"$out/logs/$target-merge.log" 2>&1 || { status=1; echo "   merge failed: $out/logs/$target-merge.log"; }
  echo "   corpus: $before -> $(find "$corpus" -type f | wc -l) inputs"
  rm -rf "$found"
done
exit "$status"
