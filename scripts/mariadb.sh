#!/usr/bin/env bash
# A private MariaDB server in a folder of its own, for the demo, the tests and the benchmarks.
# It never touches the system's MariaDB service.
#
#   scripts/mariadb.sh start DIR PORT   initialise DIR if needed, start the server on 127.0.0.1:PORT
#                                       (socket DIR/mysqld.sock), wait until it answers
#   scripts/mariadb.sh stop DIR         stop the server started in DIR and wait for it to end
#   scripts/mariadb.sh kill DIR         end it at once (SIGKILL), for throw-away data
#   scripts/mariadb.sh sql DIR [ARGS]   run the mariadb client as root over DIR's socket
#
# A fresh DIR is initialised from a template made once per machine and user
# (TESSAVI_MARIADB_TEMPLATE, default /tmp/tessavi-mariadb-template-$UID), which saves the
# three seconds of mariadb-install-db on every start.
set -euo pipefail

cmd=${1:-}; dir=${2:-}
[[ -n "$cmd" && -n "$dir" ]] || { sed -n '2,13p' "$0" >&2; exit 2; }
mkdir -p "$dir"; dir=$(cd "$dir" && pwd)
sock=$dir/mysqld.sock

install_db() {  # $1: data folder to create
  mariadb-install-db --no-defaults --datadir="$1" --user="$(id -un)" \
    --auth-root-authentication-method=normal --skip-test-db >"$1.install.log" 2>&1 ||
    { cat "$1.install.log" >&2; return 1; }
}

case "$cmd" in
start)
  port=${3:?port}
  if [[ ! -d "$dir/data/mysql" ]]; then
    template=${TESSAVI_MARIADB_TEMPLATE:-/tmp/tessavi-mariadb-template-$(id -u)}
    mkdir -p "$(dirname "$template")"
    (
      flock 9
      if [[ ! -d "$template/mysql" ]]; then
        rm -rf "$template.tmp"; install_db "$template.tmp"; mv "$template.tmp" "$template"
      fi
    ) 9>"$template.lock"
    rm -rf "$dir/data"; cp -a "$template" "$dir/data"
  fi
  # Temporary tables go to a folder of this server's own: a server starting up removes the files
  # it takes for leftovers in its temporary folder, and /tmp is every other server's too.
  mkdir -p "$dir/tmp"
  mariadbd --no-defaults --datadir="$dir/data" --tmpdir="$dir/tmp" --socket="$sock" --port="$port" \
    --bind-address=127.0.0.1 --skip-name-resolve --user="$(id -un)" --pid-file="$dir/mysqld.pid" \
    --log-error="$dir/mysqld.err" --skip-log-bin --innodb-buffer-pool-size=32M \
    --innodb-log-file-size=16M --innodb-flush-log-at-trx-commit=2 --max-connections=500 \
    </dev/null >/dev/null 2>&1 &
  for _ in $(seq 1 300); do
    if mariadb-admin --no-defaults --socket="$sock" -uroot --connect-timeout=1 status >/dev/null 2>&1; then
      exit 0
    fi
    kill -0 $! 2>/dev/null || { echo "mariadb.sh: the server did not start:" >&2; tail -n 20 "$dir/mysqld.err" >&2; exit 1; }
    sleep 0.1
  done
  echo "mariadb.sh: the server did not answer within 30 s" >&2; exit 1
  ;;
stop)
  [[ -f "$dir/mysqld.pid" ]] || exit 0
  pid=$(cat "$dir/mysqld.pid")
  kill -TERM "$pid" 2>/dev/null || exit 0
  for _ in $(seq 1 300); do kill -0 "$pid" 2>/dev/null || exit 0; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
  ;;
kill)
  [[ -f "$dir/mysqld.pid" ]] || exit 0
  pid=$(cat "$dir/mysqld.pid")
  kill -KILL "$pid" 2>/dev/null || exit 0
  for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || exit 0; sleep 0.05; done
  ;;
sql)
  shift 2
  exec mariadb --no-defaults --socket="$sock" -uroot "$@"
  ;;
*) echo "mariadb.sh: unknown command $cmd" >&2; exit 2 ;;
esac
