#!/usr/bin/env bash
# Group task benchmark: builds the release server (unless --no-build), starts a private MariaDB in
# .data/bench-gt/db on PORT_BASE+1, runs gt.py against the server on PORT_BASE, stops the MariaDB.
#
#   bench/grouptasks/run.sh [--no-build] [--keep-db] [gt.py options: --steps 10 --rounds 10 --tasks 100 ...]
#
# PORT_BASE (default 31500) and JOBS (build jobs, default 3) come from the environment.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$root"

source bench/common.sh
bench_prepare bench-gt 31500 "$@"

ulimit -n 65536 2>/dev/null || true
/usr/bin/python3 bench/grouptasks/gt.py --bin build/release/opsdesk-server --port "$port_base" \
  --db-port "$MARIADB_PORT" --db-user "$MARIADB_USERNAME" --db-password "$MARIADB_PASSWORD" "${pass[@]}"
