#!/usr/bin/env bash
# Installs what is missing, builds a release binary, starts a private MariaDB with demo data and
# an operator account, and serves the dashboard on http://localhost:8080. Ctrl-C stops both.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

scripts/install-deps.sh
scripts/build-release.sh

dir=$(mktemp -d /tmp/tessavi-demo-XXXXXX)
port=3366
if (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null; then port=33660; fi
cleanup() { scripts/mariadb.sh stop "$dir" || true; rm -rf "$dir"; }
trap cleanup EXIT
trap 'exit 130' INT TERM
scripts/mariadb.sh start "$dir" "$port"

db_password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
operator_password=$(head -c 9 /dev/urandom | base64 | tr -d '/+=')
customer_password=$(head -c 9 /dev/urandom | base64 | tr -d '/+=')
operator_hash=$(build-release/tessavi-hash-password "$operator_password")
customer_hash=$(build-release/tessavi-hash-password "$customer_password")
{
  echo "CREATE DATABASE quenlo_v2 CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci; USE quenlo_v2;"
  cat scripts/schema.sql scripts/demo-data.sql
  echo "INSERT INTO users (username, password, display_name, role, status) VALUES
          ('operator', '$operator_hash', 'Operator', 100, 1),
          ('customer', '$customer_hash', 'A customer of the relay', 1, 1);"
  echo "CREATE USER 'tessavi'@'127.0.0.1' IDENTIFIED BY '$db_password';
        GRANT SELECT ON quenlo_v2.* TO 'tessavi'@'127.0.0.1';
        GRANT UPDATE ON quenlo_v2.channels TO 'tessavi'@'127.0.0.1';"
} | scripts/mariadb.sh sql "$dir"

cat <<MSG

  Tessavi demo: open http://localhost:8080 and sign in as
      user name: operator
      password:  $operator_password
  The account "customer" (password $customer_password), a customer of the relay with role 1,
  is refused with 权限不足: only roles of at least LOGIN_MIN_ROLE (default 10) may sign in.
  Private MariaDB on 127.0.0.1:$port, data in $dir (removed on exit). Ctrl-C stops both.

MSG

DB_HOST=127.0.0.1 DB_PORT=$port DB_USER=tessavi DB_PASSWORD=$db_password DB_NAME=quenlo_v2 \
  SESSION_SECRET=$(head -c 32 /dev/urandom | base64) build-release/src/tessavi
