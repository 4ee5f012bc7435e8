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

build=1 keep_db=0 pass=()
for arg in "$@"; do
  case $arg in
    --no-build) build=0 ;;
    --keep-db) keep_db=1 ;;
    *) pass+=("$arg") ;;
  esac
done
port_base=${PORT_BASE:-32500}
data=.data/bench-web/db

bash scripts/setup.sh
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
eval "$(bash scripts/mariadb.sh env "$data")"

/usr/bin/python3 bench/web/web.py --bin build/release/opsdesk-server --port "$port_base" \
  --db-port "$MARIADB_PORT" --db-user "$MARIADB_USERNAME" --db-password "$MARIADB_PASSWORD" "${pass[@]}"
