#!/usr/bin/env bash
# Task list benchmark: builds the release server (unless --no-build), starts a private MariaDB in
# .data/bench-tl/db on PORT_BASE+1 with a buffer pool of BUFFER_POOL_MB MiB (default 2048, so that a million
# tasks are served from memory as on a database sized for them), runs tasklist.py, stops the MariaDB.
#
#   bench/tasklist/run.sh [--no-build] [--keep-db] [tasklist.py options: --bin A --bin B --sizes ...]
#
# PORT_BASE (default 31700) and JOBS (build jobs, default 3) come from the environment.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$root"

build=1 keep_db=0 pass=()
for arg in "$@"; do
  case $arg in
    --no-build) build=0 ;;
    --keep-db) keep_db=1 ;;
    *) pass+=("$arg") ;;
  esac
done
port_base=${PORT_BASE:-31700}
data=.data/bench-tl/db

if ((build)); then
  [[ -f build/release/build.ninja ]] ||
    cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DOPSDESK_TESTS=OFF --log-level=WARNING
  ninja -C build/release -j "${JOBS:-3}" opsdesk-server
fi

was_running=0
bash scripts/mariadb.sh status "$data" >/dev/null 2>&1 && was_running=1
bash scripts/mariadb.sh start "$data" "$((port_base + 1))" >/dev/null
if ((!keep_db && !was_running)); then
  trap 'bash scripts/mariadb.sh stop "$data"' EXIT
fi
bash scripts/mariadb.sh client "$data" -e "SET GLOBAL innodb_buffer_pool_size = $((${BUFFER_POOL_MB:-2048} * 1048576))"
eval "$(bash scripts/mariadb.sh env "$data")"

ulimit -n 65536 2>/dev/null || true
/usr/bin/python3 bench/tasklist/tasklist.py --db-port "$MARIADB_PORT" \
  --db-user "$MARIADB_USERNAME" --db-password "$MARIADB_PASSWORD" "${pass[@]}"
