#!/usr/bin/env bash
# Builds the release server and runs the HTTP API benchmark: bench/api/run.sh [--duration S] ...
# Needs wrk and sysbench (installed here when missing).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$root"
missing=()
for tool in wrk sysbench; do command -v "$tool" >/dev/null || missing+=("$tool"); done
if ((${#missing[@]})); then
  apt-get -qq update && DEBIAN_FRONTEND=noninteractive apt-get -qq install -y --no-install-recommends "${missing[@]}"
fi
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DOPSDESK_TESTS=OFF --log-level=WARNING
cmake --build build/release --target opsdesk-server -- -j "$(nproc)"
exec /usr/bin/python3 bench/api/api.py --bin build/release/opsdesk-server "$@"
