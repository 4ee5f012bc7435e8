#!/usr/bin/env bash
# Web console benchmark: builds the release server (unless --no-build), starts a private MariaDB in
# .data/bench-web/db on PORT_BASE+1, runs web.py (headless Chromium) against the server on PORT_BASE,
# stops the MariaDB.
#
#   bench/web/run.sh [--no-build] [--keep-db] [web.py options: --signins 10 --changes 100 --gap 0.1 ...]
#
# PORT_BASE (default 32500) and JOBS (build jobs, default 3) come from the environment.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$root"

bash scripts/setup.sh
source bench/common.sh
bench_prepare bench-web 32500 "$@"

/usr/bin/python3 bench/web/web.py --bin build/release/opsdesk-server --port "$port_base" \
  --db-port "$MARIADB_PORT" --db-user "$MARIADB_USERNAME" --db-password "$MARIADB_PASSWORD" "${pass[@]}"
