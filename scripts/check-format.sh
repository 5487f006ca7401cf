#!/usr/bin/env bash
# Fails when a C++ file of the repository differs from what clang-format makes of it, and shows
# the difference. `scripts/check-format.sh --fix` rewrites the files instead.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
formatter=${CLANG_FORMAT:-clang-format-19}
command -v "$formatter" >/dev/null || { echo "check-format: $formatter not found (scripts/install-deps.sh)" >&2; exit 1; }
# The repository's style, plus braces on every control statement (a key clang-format 14, the
# editors' default on Debian 12, would refuse in .clang-format).
style=$(mktemp)
trap 'rm -f "$style"' EXIT
{ cat .clang-format; echo "InsertBraces: true"; } >"$style"
mapfile -t files < <(git ls-files -- '*.cpp' '*.h' 2>/dev/null || find src tests bench tools -name '*.cpp' -o -name '*.h')
if [[ ${1:-} == --fix ]]; then
  "$formatter" --style="file:$style" -i "${files[@]}"
  exit 0
fi
drift=0
for f in "${files[@]}"; do
  if ! "$formatter" --style="file:$style" "$f" | diff -u --label "$f" --label "$f (formatted)" "$f" - ; then drift=1; fi
done
if ((drift)); then
  echo "check-format: the files above drift from .clang-format; run scripts/check-format.sh --fix" >&2
  exit 1
fi
echo "check-format: ${#files[@]} files formatted"
