#!/usr/bin/env bash
# Checks the package's systemd unit (debian/tessavi.service): `systemd-analyze verify` in a
# scratch root that holds the system's units and the given binary as /usr/bin/tessavi, and
# `systemd-analyze security --offline=yes`, whose overall exposure must be at most 2.0 ("OK").
#   scripts/check-unit.sh BINARY
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
binary=${1:?usage: check-unit.sh BINARY}
unit=$root/debian/tessavi.service

scratch=$(mktemp -d /tmp/tessavi-unit.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/usr/lib/systemd" "$scratch/usr/bin" "$scratch/etc/systemd/system"
cp -a /lib/systemd/system "$scratch/usr/lib/systemd/"
cp "$binary" "$scratch/usr/bin/tessavi"
cp "$unit" "$scratch/etc/systemd/system/"

systemd-analyze verify --root="$scratch" --man=no tessavi.service
echo "systemd-analyze verify: passed"
systemd-analyze security --offline=yes --threshold=20 --no-pager "$unit" | tail -1
