#!/usr/bin/env bash
# Builds the release server and runs the start-up benchmark: bench/startup/run.sh [--runs N]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$root"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DOPSDESK_TESTS=OFF --log-level=WARNING
cmake --build build/release --target opsdesk-server -- -j "$(nproc)"
exec /usr/bin/python3 bench/startup/startup.py --bin build/release/opsdesk-server "$@"
