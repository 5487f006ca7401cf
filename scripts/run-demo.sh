#!/usr/bin/env bash
# Installs what is missing, builds the release binaries, starts the demo's upstream (a dozen kinds
# of upstream on 127.0.0.1, tools/demo_upstream.cpp) and a private MariaDB with demo channels
# pointing at it and an operator account, and serves the dashboard on http://localhost:8080 with a
# sweep every 30 s that disables failing channels, and the service's own store (STORE_DB) in a
# database beside the relay's. Ctrl-C stops all three and exits with 130.
#
# For tests only: TESSAVI_DEMO_SWEEP_INTERVAL (default 30s) is the service's SWEEP_INTERVAL, so
# that a test sees the sweeps' work sooner.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

scripts/install-deps.sh
scripts/build-release.sh

dir=$(mktemp -d /tmp/tessavi-demo-XXXXXX)
port=3366
if (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null; then port=33660; fi
upstream_pid=
cleanup() {
  if [[ -n $upstream_pid ]]; then
    kill -TERM "$upstream_pid" 2>/dev/null || true
    wait "$upstream_pid" 2>/dev/null || true
  fi
  scripts/mariadb.sh stop "$dir" || true
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The demo's upstream, on a free port of 127.0.0.1; it also ends by itself when this script does.
build-release/tessavi-demo-upstream >"$dir/upstream.out" &
upstream_pid=$!
upstream=
for _ in $(seq 1 100); do
  upstream=$(sed -n 's/^listening on \(http:\/\/127\.0\.0\.1:[0-9]*\)$/\1/p' "$dir/upstream.out")
  [[ -n $upstream ]] && break
  kill -0 "$upstream_pid" 2>/dev/null || { echo "run-demo: the demo upstream did not start" >&2; exit 1; }
  sleep 0.1
done
[[ -n $upstream ]] || { echo "run-demo: the demo upstream did not listen within 10 s" >&2; exit 1; }

scripts/mariadb.sh start "$dir" "$port"

db_password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
operator_password=$(head -c 9 /dev/urandom | base64 | tr -d '/+=')
customer_password=$(head -c 9 /dev/urandom | base64 | tr -d '/+=')
operator_hash=$(build-release/tessavi-hash-password "$operator_password")
customer_hash=$(build-release/tessavi-hash-password "$customer_password")
{
  echo "CREATE DATABASE quenlo_v2 CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci; USE quenlo_v2;"
  echo "SET @upstream = '$upstream';"
  cat scripts/schema.sql scripts/demo-data.sql
  echo "INSERT INTO users (username, password, display_name, role, status) VALUES
          ('operator', '$operator_hash', 'Operator', 100, 1),
          ('customer', '$customer_hash', 'A customer of the relay', 1, 1);"
  echo "CREATE USER 'tessavi'@'127.0.0.1' IDENTIFIED BY '$db_password';
        GRANT SELECT ON quenlo_v2.* TO 'tessavi'@'127.0.0.1';
        GRANT UPDATE ON quenlo_v2.channels TO 'tessavi'@'127.0.0.1';"
  # The service's own store, in a database of its own beside the relay's.
  echo "CREATE DATABASE tessavi_store CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
        GRANT ALL PRIVILEGES ON tessavi_store.* TO 'tessavi'@'127.0.0.1';"
} | scripts/mariadb.sh sql "$dir"

sweep_interval=${TESSAVI_DEMO_SWEEP_INTERVAL:-30s}
# The service's settings: the private database, and sweeps that disable a channel after two
# failed sweeps in a row (after one for a revoked key or an exhausted quota) and enable the ones
# they disabled again after two successful ones.
settings=(
  DB_HOST=127.0.0.1 DB_PORT="$port" DB_USER=tessavi DB_PASSWORD="$db_password" DB_NAME=quenlo_v2
  SESSION_SECRET="$(head -c 32 /dev/urandom | base64)"
  SWEEP_INTERVAL="$sweep_interval" SWEEP_DISABLE_AFTER=2 SWEEP_REENABLE=own
  STORE_DB=tessavi_store
)
# The store's tables, made by the one command that makes them.
env "${settings[@]}" build-release/src/tessavi --init-store >"$dir/init-store.out" 2>&1 ||
  { cat "$dir/init-store.out" >&2; echo "run-demo: tessavi --init-store failed" >&2; exit 1; }

cat <<MSG

  Tessavi demo: open http://localhost:8080 and sign in as
      user name: operator
      password:  $operator_password
  The account "customer" (password $customer_password), a customer of the relay with role 1,
  is refused with 权限不足: only roles of at least LOGIN_MIN_ROLE (default 10) may sign in.

  What it shows: the channels point at the demo upstream on $upstream (open it
  to see its behaviours: fast, slow, streaming, a revoked key, no quota, rate-limited, flaky,
  down, ...). Every $sweep_interval a sweep probes every channel, so within two minutes (choose
  "自动刷新: 10 秒" above the table, or press 刷新列表, to watch it):
    - the heartbeat strips under the names fill in, green and red; hover a tick for its failure
      class (密钥无效, 额度耗尽, 限流, 上游错误, ...) and the rate-limit headroom;
    - kje-密钥失效 (401) and qaf-余额耗尽 (quota) are disabled at the first sweep, qj-宕机,
      xv-未知模型 and kvoa-异常应答 after two failed sweeps; fyx-限流 stays (rate limits do not
      count), MyProduct fails one probe in three and stays; see the tab 自动禁用 and the 事件 view;
    - "测速" in a probe button's model menu measures a stream (qj-gpt4, xv-gemini, kvoa-east),
      and "测试全部模型" on qaf-pro-主线 finds its retired model gpt-4-32k;
    - a click on a channel's name opens its detail view: its last results by failure class,
      uptime over 24 hours, 7 and 30 days, its speeds, its models and its events;
    - "暂停自动变更" above the table holds every sweep's status changes for a maintenance window.
  The probe history, the events, the pause and the sign-out revocations are kept in the
  service's own store, the database tessavi_store beside the relay's (made by --init-store).
  Private MariaDB on 127.0.0.1:$port, data in $dir (removed on exit).
  Ctrl-C stops the service, the demo upstream and the database.

MSG

env "${settings[@]}" build-release/src/tessavi
