#!/usr/bin/env bash
# Installs what is missing, then runs the tests in two builds:
#   1. AddressSanitizer + UndefinedBehaviorSanitizer (build-test/): every CTest test (unit,
#      end-to-end against the real binary and a private MariaDB, browser, the format and globals
#      checks); the default build also compiles every header on its own (the layer check).
#   2. ThreadSanitizer (build-tsan/): the unit and end-to-end tests (labels unit and server, not
#      browser). A race reported by a test or by a server binary it started fails the run;
#      tests/tsan.supp may only hold reports that are not about our code, each with its reason.
# Arguments go to both ctest runs (e.g. -R auth).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc)

times=()
phase() {
  local name=$1 started=$SECONDS
  shift
  "$@"
  times+=("$name $((SECONDS - started))s")
}
report() {
  local status=$?
  if ((${#times[@]})); then
    echo "test.sh: time per phase: $(printf '%s; ' "${times[@]}")total ${SECONDS}s"
  fi
  exit $status
}
trap report EXIT

phase "install" scripts/install-deps.sh --test

# ---- 1. AddressSanitizer + UndefinedBehaviorSanitizer: everything ----
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTESSAVI_SANITIZE=ON -DTESSAVI_TSAN=OFF \
  -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" >/dev/null
phase "asan-build" ninja -C build-test -j"$jobs"
asanTests() {
  (cd build-test &&
    ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0} \
    UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
    ctest --output-on-failure -j"$jobs" "$@")
}
phase "asan-tests" asanTests "$@"

# ---- 2. ThreadSanitizer: unit and end-to-end tests ----
# The layer check's header compiles are left to the first build.
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTESSAVI_TSAN=ON -DTESSAVI_SANITIZE=OFF \
  -DTESSAVI_VERIFY_HEADERS=OFF -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" >/dev/null
phase "tsan-build" ninja -C build-tsan -j"$jobs"

tsanTests() {
  local reports
  reports=$(mktemp -d /tmp/tessavi-tsan.XXXXXX)
  # Every instrumented process (tests, and the servers they start, which get TSAN_OPTIONS passed
  # on) writes its reports to a file of its own: a server's stderr is the tests' to read.
  export TSAN_OPTIONS="log_path=$reports/report halt_on_error=0 second_deadlock_stack=1 history_size=4 suppressions=$root/tests/tsan.supp"
  # ThreadSanitizer needs the address-space layout it knows; a kernel with more mmap
  # randomisation than it supports runs it with randomisation off for these processes.
  local wrap=()
  if ! build-tsan/tests/config/config_test --gtest_list_tests >/dev/null 2>&1; then
    if setarch "$(uname -m)" -R build-tsan/tests/config/config_test --gtest_list_tests >/dev/null 2>&1; then
      wrap=(setarch "$(uname -m)" -R)
    else
      echo "test.sh: ThreadSanitizer programs do not start here" >&2
      build-tsan/tests/config/config_test --gtest_list_tests >&2 || true
      return 1
    fi
  fi
  local status=0
  (cd build-tsan && "${wrap[@]}" ctest --output-on-failure -j"$jobs" -L 'unit|server' -LE browser "$@") ||
    status=$?
  if compgen -G "$reports/report*" >/dev/null; then
    echo "test.sh: ThreadSanitizer reports ($reports):" >&2
    cat "$reports"/report* >&2
    status=1
  fi
  return $status
}
phase "tsan-tests" tsanTests "$@"
