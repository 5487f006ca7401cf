#!/usr/bin/env bash
# Installs what is missing, then builds every configuration we document, with warnings as errors,
# and runs what users run. Each stage prints its time at the end:
#   release-build  build-release/ exactly as scripts/run-demo.sh and the README's recipe build it
#   demo-smoke     scripts/run-demo.sh itself: it serves, its printed password signs in, the
#                  channel list answers, its sweeps turn a heartbeat green and disable a channel,
#                  a stream is measured, Ctrl-C stops it and leaves nothing behind
#   tidy           clang-tidy-19 with .clang-tidy over src/ (scripts/tidy.sh): no finding
#   asan-build     AddressSanitizer + UndefinedBehaviorSanitizer (build-test/); the default build
#                  also compiles every header on its own (the layer check)
#   asan-tests     every CTest test (unit, end-to-end against the real binary and a private
#                  MariaDB, browser, the format, globals and unit-file checks)
#   release-e2e    the end-to-end tests again, against the release binary
#   tsan-build     ThreadSanitizer (build-tsan/)
#   tsan-tests     the unit and end-to-end tests; a race reported by a test or by a server binary
#                  it started fails the run; tests/tsan.supp may only hold reports that are not
#                  about our code, each with its reason
#   package        scripts/build-deb.sh (dpkg-buildflags, hardening=+all): lintian without an
#                  error or warning, and the package's contents checked
# Arguments go to the ctest runs (e.g. -R auth).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc)
# Our builds fail on a warning; users' builds (demo, README, package) only show it.
export TESSAVI_WERROR=ON

# Each stage's wall time and the CPU time (user + system) of the processes it ran.
times=()
times_file=$(mktemp)
cpuTenths() {  # sets cpu_tenths: CPU time of every finished child process so far, in 0.1 s
  times >"$times_file"  # a builtin run by this shell itself, so its children's figures
  cpu_tenths=$(awk 'NR == 2 {
    split($1, u, /[ms]/); split($2, s, /[ms]/)
    printf "%d\n", (u[1] * 60 + u[2] + s[1] * 60 + s[2]) * 10
  }' "$times_file")
}
phase() {
  local name=$1 started=$SECONDS cpu
  shift
  cpuTenths
  cpu=$cpu_tenths
  "$@"
  cpuTenths
  times+=("$name $((SECONDS - started))s (cpu $(((cpu_tenths - cpu) / 10))s)")
}
report() {
  local status=$?
  rm -f "$times_file"
  if ((${#times[@]})); then
    echo "test.sh: time per phase: $(printf '%s; ' "${times[@]}")total ${SECONDS}s"
  fi
  exit $status
}
trap report EXIT

phase "install" scripts/install-deps.sh --test --package

# ---- What users run first: the release build and the demo ----
phase "release-build" scripts/build-release.sh
phase "demo-smoke" tests/e2e/demo_smoke.sh

# ---- Static analysis ----
phase "tidy" scripts/tidy.sh

# ---- AddressSanitizer + UndefinedBehaviorSanitizer: everything ----
# -g1: line tables and function names, all that the sanitizers' stack traces print, at about half
# the compile time of full debug information.
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTESSAVI_SANITIZE=ON -DTESSAVI_TSAN=OFF \
  -DTESSAVI_WERROR=ON -DCMAKE_CXX_FLAGS_DEBUG="-g1 -O1" >/dev/null
phase "asan-build" ninja -C build-test -j"$jobs"
asanTests() {
  (cd build-test &&
    ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0} \
    UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
    ctest --output-on-failure -j"$jobs" "$@")
}
phase "asan-tests" asanTests "$@"

# The optimiser changes what undefined behaviour does: the binary we ship answers the same
# end-to-end tests (the test programs are the sanitizer build's; the server is the release one).
# They mostly wait on their servers and databases, each in a network namespace of its own: two
# per core.
releaseTests() {
  (cd build-test &&
    TESSAVI_TEST_SERVER_BINARY="$root/build-release/src/tessavi" \
    ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0} \
    ctest --output-on-failure -j"$((jobs * 2))" -L server "$@")
}
phase "release-e2e" releaseTests "$@"

# ---- ThreadSanitizer: unit and end-to-end tests ----
# The layer check's header compiles are left to the first build.
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTESSAVI_TSAN=ON -DTESSAVI_SANITIZE=OFF \
  -DTESSAVI_WERROR=ON -DTESSAVI_VERIFY_HEADERS=OFF -DCMAKE_CXX_FLAGS_DEBUG="-g1 -O1" >/dev/null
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

# ---- The Debian package, built with the package's own flags ----
phase "package" scripts/build-deb.sh "$root/build-deb"
