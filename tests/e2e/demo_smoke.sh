#!/usr/bin/env bash
# Runs scripts/run-demo.sh as a newcomer does and checks what the README promises of it: it serves
# on port 8080, the operator password it prints signs in, the channel list answers, the sweeps
# turn a heartbeat green and disable the channel with the revoked key by themselves, a streaming
# channel's speed is measured, Ctrl-C (SIGINT to its process group) stops it with status 130, and
# the demo upstream, the private MariaDB and its temporary folder are gone afterwards. The sweeps
# run every few seconds here (TESSAVI_DEMO_SWEEP_INTERVAL) instead of the demo's 30. As root it
# runs in a network namespace of its own, so that port 8080 and the demo's ports never meet a
# server the developer runs.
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
  # A run that failed midway stops the demo as Ctrl-C would, and ends it outright only when that
  # does not do within a minute; the demo's folder goes either way.
  if [[ -n $demo ]] && kill -0 "$demo" 2>/dev/null; then
    kill -INT -- "-$demo" 2>/dev/null || true
    for ((i = 0; i < 600; i++)); do kill -0 "$demo" 2>/dev/null || break; sleep 0.1; done
    kill -KILL -- "-$demo" 2>/dev/null || true
  fi
  if [[ -n ${dir:-} && -d $dir ]]; then rm -rf "$dir"; fi
  rm -f "$log" "$jar"
}
trap finish EXIT

# The demo gets a process group of its own (setsid: its pid is the group's id) and SIGINT back as
# a terminal's Ctrl-C delivers it: a background job of a script starts with SIGINT ignored, and a
# shell cannot trap a signal ignored on entry. (Job control, `set -m`, did both only where there
# is a terminal; without one the demo ignored the Ctrl-C and ended with 0.)
setsid env --default-signal=INT TESSAVI_DEMO_SWEEP_INTERVAL=3s "$root/scripts/run-demo.sh" >"$log" 2>&1 &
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
upstream=$(sed -n 's/.*demo upstream on \(http:\/\/127\.0\.0\.1:[0-9]*\) .*/\1/p' "$log" | head -1)
[[ -n $upstream ]] || fail "the demo upstream's address is not printed"

answer=$(curl -s -c "$jar" -H 'Content-Type: application/json' \
  --data "{\"username\":\"operator\",\"password\":\"$password\"}" http://127.0.0.1:8080/api/login)
[[ $answer == *'"success":true'* ]] || fail "the printed password does not sign in: $answer"
channels=$(curl -s -b "$jar" http://127.0.0.1:8080/api/channels)
[[ $channels == *'"success":true'* && $channels == *'"base_url"'* ]] ||
  fail "the channel list does not answer with channels: ${channels:0:300}"

# The id of the channel named $1 in the channel list.
channelId() {
  local id
  id=$(grep -o "\"id\":[0-9]*,\"name\":\"$1\"" <<<"$channels" | sed 's/^"id":\([0-9]*\),.*/\1/')
  [[ -n $id ]] || fail "no channel named $1 in the list: ${channels:0:300}"
  echo "$id"
}
answering=$(channelId 'qaf-pro-主线')
revoked=$(channelId 'kje-密钥失效')
streaming=$(channelId 'qj-gpt4')

# The sweeps' work: a successful scheduled probe in the history of a channel that answers, and
# the channel with the revoked key set to 3 by a sweep (its event, and its row). Polled; the
# limit only bounds a run that went wrong.
green='' disabled='' history='' events='' status=''
for ((i = 0; i < 120; i++)); do
  kill -0 "$demo" 2>/dev/null || fail "run-demo.sh ended while its sweeps were awaited"
  history=$(curl -s -b "$jar" http://127.0.0.1:8080/api/channels/history)
  # [unix time, 1 (success), milliseconds, "" (no message), "ok", "probe", ...] under the id.
  if grep -Eq "\"$answering\":\[([^]]*\],)*\[[0-9]+,1,[0-9]+,\"\",\"ok\",\"probe\"" <<<"$history"; then
    green=1
  fi
  events=$(curl -s -b "$jar" "http://127.0.0.1:8080/api/events?channel=$revoked")
  status=$("$root/scripts/mariadb.sh" sql "$dir" -N -B \
    -e "SELECT status FROM quenlo_v2.channels WHERE id = $revoked") || status="(no answer)"
  if [[ $events == *'"class":"auth"'*'"new_status":3,"old_status":1'*'"type":"status_changed"'*'"who":"sweep"'* &&
        $status == 3 ]]; then
    disabled=1
  fi
  [[ -n $green && -n $disabled ]] && break
  sleep 1
done
[[ -n $green ]] || fail "no successful sweep of channel #$answering in the history: ${history:0:600}"
[[ -n $disabled ]] ||
  fail "channel #$revoked (a revoked key) was not disabled by a sweep: status $status, events ${events:0:600}"

# "测速" against a streaming channel: a stream, its tokens counted from its usage, a speed.
speed=$(curl -s -b "$jar" -X POST "http://127.0.0.1:8080/api/channel/$streaming/speed")
[[ $speed == *'"class":"ok"'*'"streamed":true,"tokens_estimated":false,"tokens_per_second":'[0-9]*'"success":true'* ]] ||
  fail "the streaming channel's speed was not measured: $speed"

kill -INT -- "-$demo"
status=0
wait "$demo" || status=$?
demo=
[[ $status -eq 130 ]] || fail "Ctrl-C ended run-demo.sh with status $status, not 130"
[[ ! -e $dir ]] || fail "$dir is still there after the demo stopped"
if pgrep -f -- "--datadir=$dir" >/dev/null; then fail "the private MariaDB still runs"; fi
if curl -s -o /dev/null http://127.0.0.1:8080/healthz; then fail "port 8080 still answers"; fi
if curl -s -o /dev/null "$upstream/"; then fail "the demo upstream still answers at $upstream"; fi
echo "demo smoke: served, signed in as operator, listed channels, a sweep's probe succeeded," \
  "a sweep disabled the revoked key's channel, a stream was measured, stopped with 130, cleaned up"
