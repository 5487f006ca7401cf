#!/usr/bin/env bash
# Builds the Debian package from this tree and checks it with lintian.
#   scripts/build-deb.sh [OUTDIR]     default OUTDIR: build-deb/ in the repository
# The tree's files (tracked, or new and not ignored) are copied to a temporary folder and built
# there with dpkg-buildpackage, so that nothing is written beside the repository; the .deb and
# lintian's report end up in OUTDIR. Run as root on Debian 12 (it installs what it needs).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/build-deb}
mkdir -p "$out"; out=$(cd "$out" && pwd)

"$root/scripts/install-deps.sh" --package

work=$(mktemp -d /tmp/tessavi-deb.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir "$work/tessavi"
(cd "$root" && git ls-files -z --cached --others --exclude-standard |
   tar --null --no-recursion -T - -cf -) | tar -xf - -C "$work/tessavi"

(cd "$work/tessavi" && DEB_BUILD_OPTIONS="parallel=${JOBS:-$(nproc)}" \
   dpkg-buildpackage -b -us -uc >"$work/build.log" 2>&1) ||
  { tail -50 "$work/build.log" >&2; exit 1; }
rm -f "$out"/tessavi_*.deb "$out"/tessavi-dbgsym_*.deb
mv "$work"/*.deb "$out"/
deb=$(ls "$out"/tessavi_*.deb)
echo "built $deb"

# lintian: errors fail the build; warnings and the rest are shown.
lintian --info --display-info "$deb" | tee "$out/lintian.txt"
if grep -q '^E: ' "$out/lintian.txt"; then
  echo "lintian reports errors" >&2
  exit 1
fi
