#!/usr/bin/env bash
# Builds the release library and the audit log benchmark, then runs it.
#   bench/audit/run.sh [threads] [lines per thread] [line bytes] [folder]
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
cd "$root"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DOPSDESK_TESTS=OFF --log-level=WARNING
cmake --build build/release --target opsdesk -- -j 3
mkdir -p .data/bench-audit
g++ -O2 -std=gnu++23 -I src bench/audit/audit_bench.cpp build/release/libopsdesk.a -lpthread \
  -o .data/bench-audit/audit_bench
.data/bench-audit/audit_bench "$@"
