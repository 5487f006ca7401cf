#!/usr/bin/env bash
# Installs, from Debian's packages, whatever this project needs and the machine lacks.
# Idempotent: a second run installs nothing. Run as root on Debian 12.
#   scripts/install-deps.sh            build + run dependencies and the private MariaDB
#   scripts/install-deps.sh --test     also what the tests need (Chromium, Node, playwright-core)
#   scripts/install-deps.sh --bench    also what the benchmarks and fuzzers need
#   scripts/install-deps.sh --package  also what building the Debian package needs
set -euo pipefail

want=(g++ cmake make ninja-build pkg-config clang-format-19
      libboost1.81-dev libboost-url1.81-dev
      libmariadb-dev libssl-dev libcurl4-openssl-dev libcrypt-dev libfmt-dev libsystemd-dev
      mariadb-server mariadb-client iproute2 util-linux procps)
for arg in "$@"; do
  case "$arg" in
    --test) want+=(clang-tidy-19 curl libgtest-dev libboost-json1.81-dev chromium fonts-wqy-microhei prometheus nginx-light systemd) ;;
    --package) want+=(dpkg-dev debhelper fakeroot lintian) ;;
    --bench) want+=(libgtest-dev libboost-json1.81-dev libbenchmark-dev wrk nginx-light hyperfine clang-19 libclang-rt-19-dev
                   linux-perf heaptrack) ;;
    *) echo "install-deps: unknown option $arg" >&2; exit 2 ;;
  esac
done
if [[ " $* " == *" --test "* ]] && ! command -v node >/dev/null; then want+=(nodejs npm); fi

missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "install-deps: missing packages (${missing[*]}); run this script as root" >&2
    exit 1
  fi
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # The private MariaDB (and the tests' Prometheus and nginx) are started by the project itself;
  # never start or enable the system services that packages bring.
  if [[ ! -e /usr/sbin/policy-rc.d ]]; then
    printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d; chmod +x /usr/sbin/policy-rc.d; trap 'rm -f /usr/sbin/policy-rc.d' EXIT
  fi
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

if [[ " $* " == *" --test "* ]]; then
  root=$(cd "$(dirname "$0")/.." && pwd)
  if [[ ! -d "$root/tests/browser/node_modules/playwright-core" ]]; then
    (cd "$root/tests/browser" && npm ci --no-audit --no-fund --loglevel=error)
  fi
fi
