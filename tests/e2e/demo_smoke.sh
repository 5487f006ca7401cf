#!/usr/bin/env bash
# Runs scripts/run-demo.sh as a newcomer does and checks what the README promises of it: it serves
# on port 8080, the operator password it prints signs in, the channel list answers, Ctrl-C
# (SIGINT to its process group) stops it with status 130, and the private MariaDB and its
# temporary folder are gone afterwards. As root it runs in a network namespace of its own, so
# that port 8080 and the demo's database port never meet a server the developer runs.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
if [[ -z ${TESSAVI_SMOKE_NETNS:-} && $(id -u) -eq 0 ]] && unshare -n true 2>/dev/null; then
  exec unshare -n env TESSAVI_SMOKE_NETNS=1 bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi

fail() { echo "demo smoke: $*" >&2; [[ -f ${log:-} ]] && sed 's/^/  demo| /' "$log" >&2; exit 1; }
log=$(mktemp /tmp/tessavi-demo-smoke.XXXXXX)
jar=$(mktemp /tmp/tessavi-demo-cookies.XXXXXX)
demo=
finish() {
  if [[ -n $demo ]] && kill -0 "$demo" 2>/dev/null; then kill -KILL -- "-$demo" 2>/dev/null || true; fi
  rm -f "$log" "$jar"
}
trap finish EXIT

# The demo gets a process group of its own (setsid: its pid is the group's id) and SIGINT back as
# a terminal's Ctrl-C delivers it: a background job of a script starts with SIGINT ignored, and a
# shell cannot trap a signal ignored on entry. (Job control, `set -m`, did both only where there
# is a terminal; without one the demo ignored the Ctrl-C and ended with 0.)
setsid env --default-signal=INT "$root/scripts/run-demo.sh" >"$log" 2>&1 &
demo=$!

password=
for ((i = 0; i < 600; i++)); do
  kill -0 "$demo" 2>/dev/null || fail "run-demo.sh ended before it served"
  password=$(sed -n 's/^ *password: *\([^ ]*\)$/\1/p' "$log" | head -1)
  if [[ -n $password ]] && curl -s -o /dev/null http://127.0.0.1:8080/healthz; then break; fi
  sleep 0.5
done
[[ -n $password ]] || fail "no operator password printed within 300 s"
dir=$(sed -n 's/.*data in \(\/tmp\/tessavi-demo-[A-Za-z0-9]*\) .*/\1/p' "$log" | head -1)
[[ -d $dir ]] || fail "the private MariaDB's folder is not named or does not exist"

answer=$(curl -s -c "$jar" -H 'Content-Type: application/json' \
  --data "{\"username\":\"operator\",\"password\":\"$password\"}" http://127.0.0.1:8080/api/login)
[[ $answer == *'"success":true'* ]] || fail "the printed password does not sign in: $answer"
channels=$(curl -s -b "$jar" http://127.0.0.1:8080/api/channels)
[[ $channels == *'"success":true'* && $channels == *'"base_url"'* ]] ||
  fail "the channel list does not answer with channels: ${channels:0:300}"

kill -INT -- "-$demo"
status=0
wait "$demo" || status=$?
demo=
[[ $status -eq 130 ]] || fail "Ctrl-C ended run-demo.sh with status $status, not 130"
[[ ! -e $dir ]] || fail "$dir is still there after the demo stopped"
if pgrep -f -- "--datadir=$dir" >/dev/null; then fail "the private MariaDB still runs"; fi
if curl -s -o /dev/null http://127.0.0.1:8080/healthz; then fail "port 8080 still answers"; fi
echo "demo smoke: served, signed in as operator, listed channels, stopped with 130, cleaned up"
