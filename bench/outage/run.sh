#!/usr/bin/env bash
# Builds the release server and runs the outage timeline: bench/outage/run.sh [--outage 8] [--clients 2]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$root"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DOPSDESK_TESTS=OFF --log-level=WARNING
cmake --build build/release --target opsdesk-server -- -j "$(nproc)"
exec /usr/bin/python3 bench/outage/outage.py --bin build/release/opsdesk-server "$@"
