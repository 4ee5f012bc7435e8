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

source bench/common.sh
bench_prepare bench-tl 31700 "$@"
bash scripts/mariadb.sh client "$bench_data" -e "SET GLOBAL innodb_buffer_pool_size = $((${BUFFER_POOL_MB:-2048} * 1048576))"

ulimit -n 65536 2>/dev/null || true
/usr/bin/python3 bench/tasklist/tasklist.py --db-port "$MARIADB_PORT" \
  --db-user "$MARIADB_USERNAME" --db-password "$MARIADB_PASSWORD" "${pass[@]}"
