#!/usr/bin/env bash
# Builds the Debian package from this tree, checks what it holds and checks it with lintian.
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
# The compiler's warnings are shown (they fail the build only with TESSAVI_WERROR=ON).
grep -A3 ': warning: ' "$work/build.log" >&2 || true
rm -f "$out"/tessavi_*.deb "$out"/tessavi-dbgsym_*.deb
mv "$work"/*.deb "$out"/
deb=$(ls "$out"/tessavi_*.deb)
echo "built $deb"

# What the package must hold: the binaries, the unit, the settings file as a conffile, the man pages.
contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
conffiles=$(dpkg-deb --ctrl-tarfile "$deb" | tar -xOf - ./conffiles 2>/dev/null || true)
missing=()
for path in ./usr/bin/tessavi ./usr/bin/tessavi-hash-password ./lib/systemd/system/tessavi.service \
            ./etc/tessavi/tessavi.env ./usr/share/man/man8/tessavi.8.gz \
            ./usr/share/man/man1/tessavi-hash-password.1.gz; do
  grep -qxF "$path" <<<"$contents" || missing+=("$path")
done
grep -qxF /etc/tessavi/tessavi.env <<<"$conffiles" || missing+=("conffile /etc/tessavi/tessavi.env")
if ((${#missing[@]})); then
  printf 'the package lacks: %s\n' "${missing[@]}" >&2
  exit 1
fi

# lintian: errors and warnings fail the build; the rest (info, pedantic) is shown.
lintian --info --display-info "$deb" | tee "$out/lintian.txt"
if grep -qE '^[EW]: ' "$out/lintian.txt"; then
  echo "lintian reports errors or warnings" >&2
  exit 1
fi
