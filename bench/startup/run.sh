#!/usr/bin/env bash
# Builds the release server and runs the start-up benchmark: bench/startup/run.sh [startup.py options]
# (--runs N, --categories 100,1000). JOBS (build jobs, default 3) comes from the environment.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$root"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DOPSDESK_TESTS=OFF --log-level=WARNING
cmake --build build/release --target opsdesk-server -- -j "${JOBS:-3}"
exec /usr/bin/python3 bench/startup/startup.py --bin "$root/build/release/opsdesk-server" "$@"
