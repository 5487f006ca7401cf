#!/usr/bin/env bash
# Fails when the server binary holds process-wide state of our own that the allow-list does not
# name: writable data (nm's b, B, d, D; .data, .bss and their thread-local kin .tdata, .tbss) and
# guard variables (the flag of a function-local static that is built on first use).
#
#   scripts/check-globals.sh BINARY ALLOW-LIST [OUR-OBJECTS...]
#
# Ours is what lies in namespace tessavi (anonymous namespaces inside it included), in a
# top-level anonymous namespace of our files, in a function of the global namespace (its
# statics), and any other plain name that OUR-OBJECTS (the layers' archives, main's object)
# define as writable data. Data of the libraries, their templates instantiated with our types
# included (boost::...<tessavi::X>), is theirs. Constants after relocation (.data.rel.ro) are
# not writable.
#
# The allow-list names one symbol a line as `name ; reason`, the name as this script prints it
# (parameter lists shortened to "()", ABI tags dropped). An entry covers the symbol's guard
# variable too. An entry without a reason, or one the binary no longer holds, fails the check.
set -euo pipefail
if (($# < 2)); then
  echo "usage: $0 BINARY ALLOW-LIST [OUR-OBJECTS...]" >&2
  exit 2
fi
binary=$1
allow=$2
shift 2

# "name|type|section" of every defined symbol of the files, demangled.
symbols() {
  nm -C --defined-only --format=sysv "$@" 2>/dev/null |
    awk -F'|' 'NF >= 7 { for (k = 1; k <= 7; k++) gsub(/^ +| +$/, "", $k); print $1 "|" $3 "|" $7 }'
}

# Plain names (no scope) that our own objects define as writable data, one a line.
ourPlain=$(mktemp)
trap 'rm -f "$ourPlain"' EXIT
if (($#)); then
  symbols "$@" | awk -F'|' '
    $3 ~ /^\.(data|bss|tdata|tbss|data\.rel|data\.rel\.local)$/ && $2 ~ /^[bBdD]$/ && $1 !~ /::/ {
      print $1
    }' | sort -u >"$ourPlain"
fi

# Everything of ours in the binary, one "short name|what" a line; names shortened:
# "f(std::basic_string_view<...>)::x" becomes "f()::x".
declare -A found=()
while IFS='|' read -r short what; do
  found[$short]="${found[$short]:+${found[$short]}, }$what"
done < <(symbols "$binary" | awk -F'|' -v plainFile="$ourPlain" '
  function shorten(s,   out, n, i, c, depth, j, d) {
    gsub(/\[abi:[a-z0-9]+\]/, "", s); out = ""; n = length(s); i = 1
    while (i <= n) {
      c = substr(s, i, 1)
      if (c == "(" && substr(s, i, 21) != "(anonymous namespace)") {
        depth = 1; j = i + 1
        while (j <= n && depth > 0) {
          d = substr(s, j, 1)
          if (d == "(") depth++
          else if (d == ")") depth--
          j++
        }
        out = out "()"; i = j
      } else { out = out c; i++ }
    }
    return out
  }
  function ours(name) {
    return name ~ /^(tessavi::|\(anonymous namespace\)::|main::)/ ||
           name ~ /^[A-Za-z_][A-Za-z0-9_]*\(.*\)::/ || (name in plain)
  }
  BEGIN { while ((getline line < plainFile) > 0) plain[line] = 1 }
  {
    name = $1; type = $2; section = $3
    if (name ~ /^guard variable for /) {
      owner = substr(name, 20); what = "guard variable"
    } else if (section ~ /^\.(tdata|tbss)$/) {
      owner = name; what = "thread-local (" type ", " section ")"
    } else if (section ~ /^\.(data|bss|data\.rel|data\.rel\.local)$/) {
      owner = name; what = "writable (" type ", " section ")"
    } else {
      next
    }
    if (ours(owner)) print shorten(owner) "|" what
  }')

# The allow-list.
declare -A allowed=()
bad=0
lineNo=0
while IFS= read -r line || [[ -n $line ]]; do
  lineNo=$((lineNo + 1))
  [[ $line =~ ^[[:space:]]*(#|$) ]] && continue
  name=${line%%;*}
  reason=${line#*;}
  name=$(sed 's/[[:space:]]*$//' <<<"$name")
  reason=$(sed 's/^[[:space:]]*//; s/[[:space:]]*$//' <<<"$reason")
  if [[ $line != *";"* || -z $reason ]]; then
    echo "check-globals: $allow:$lineNo: an entry needs a reason (name ; reason): $line" >&2
    bad=1
    continue
  fi
  allowed[$name]=$reason
done <"$allow"

for short in "${!found[@]}"; do
  if [[ -z ${allowed[$short]:-} ]]; then
    echo "check-globals: process-wide state not in the allow-list: $short [${found[$short]}]" >&2
    bad=1
  fi
done
for name in "${!allowed[@]}"; do
  if [[ -z ${found[$name]:-} ]]; then
    echo "check-globals: allow-list entry no longer in the binary (remove it): $name" >&2
    bad=1
  fi
done
if ((bad)); then
  exit 1
fi
echo "check-globals: ${#found[@]} symbols of ours hold process-wide state, each allowed:"
for short in "${!found[@]}"; do
  echo "  $short [${found[$short]}] -- ${allowed[$short]}"
done | sort
