#!/usr/bin/env bash
# Type-checks the web console (tsc -p web), checks its stylesheet's blocks (scripts/check_css.py), builds
# the server and its unit tests with the address and undefined-behaviour sanitizers (build/test), starts
# a private MariaDB for the tests (.data/test) and runs the unit tests (CTest), the end-to-end tests
# (pytest, tests/e2e) and the browser tests (pytest, tests/browser: headless Chromium against the
# console). Exits non-zero when anything fails.
#   OPSDESK_TEST_DB_PORT   preferred port of the test MariaDB (default 3308; a free one if taken)
#   OPSDESK_TEST_JOBS      build and CTest jobs (default: the number of CPUs)
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

bash scripts/setup.sh || exit 1

jobs=${OPSDESK_TEST_JOBS:-$(nproc)}
# Cache hits across checkouts in different folders (CI builds in a fresh clone).
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}

# One run at a time per checkout: the build folder and the test database are shared.
mkdir -p .data
exec 9>.data/test.lock
if ! flock -n 9; then
  echo "test.sh: another test run holds .data/test.lock; waiting for it"
  flock 9
fi

cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOPSDESK_SANITIZE=ON -DOPSDESK_TESTS=ON \
  --log-level=WARNING || exit 1
cmake --build build/test -- -j "$jobs" || { echo "test.sh: build failed" >&2; exit 1; }

# Test MariaDB: reuse one that still runs from an earlier run, else start one on a free port.
db_dir=.data/test
started_db=0
stop_db() {
  if ((started_db)); then bash scripts/mariadb.sh stop "$db_dir"; fi
}
trap stop_db EXIT
if ! bash scripts/mariadb.sh status "$db_dir" >/dev/null; then
  port_taken() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
  port=${OPSDESK_TEST_DB_PORT:-3308}
  while port_taken "$port"; do port=$((port + 1)); done
  started_db=1
  bash scripts/mariadb.sh start "$db_dir" "$port" || exit 1
fi
db_env=$(bash scripts/mariadb.sh test-env "$db_dir") || exit 1
eval "$db_env"
export OPSDESK_BIN="$root/build/test/opsdesk-server"
export ASAN_OPTIONS=${ASAN_OPTIONS:-halt_on_error=1:detect_leaks=0:print_stacktrace=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

failed=()

# The console's JSDoc types (strict); tsc prints each error with its file and line.
if ! tsc -p web; then
  echo "test.sh: tsc -p web found type errors" >&2
  failed+=("console type check")
fi
# The stylesheet's blocks close and its page sections lie outside them (merges have dropped braces).
/usr/bin/python3 scripts/check_css.py || failed+=("stylesheet check")

ctest --test-dir build/test --output-on-failure -j "$jobs" --timeout 300 || failed+=("unit tests")

if [[ ! -x $OPSDESK_BIN ]]; then
  echo "test.sh: $OPSDESK_BIN was not built" >&2
  failed+=("end-to-end tests")
else
  # The whole end-to-end run is bounded so that a hang cannot hold CI for its full time.
  timeout -k 30 1800 /usr/bin/python3 -m pytest tests/e2e -q
  rc=$?
  if ((rc == 5)) && ! compgen -G 'tests/e2e/test_*.py' >/dev/null && ! compgen -G 'tests/e2e/*_test.py' >/dev/null; then
    rc=0
  fi
  ((rc == 0)) || failed+=("end-to-end tests")

  # Bounded like the end-to-end run; the tests skip themselves (and say why) only without Chromium.
  timeout -k 30 1200 /usr/bin/python3 -m pytest tests/browser -q
  (($? == 0)) || failed+=("browser tests")
fi

if ((${#failed[@]})); then
  echo "test.sh: FAILED: ${failed[*]}" >&2
  exit 1
fi
echo "test.sh: all tests passed"
