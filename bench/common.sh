# What the benches' run.sh share, sourced after they cd to the repository root:
#   bench_prepare NAME DEFAULT_PORT_BASE "$@"
# reads --no-build and --keep-db from the arguments (the others are left in the array `pass`), builds the
# release server unless --no-build, and starts a private MariaDB in .data/NAME/db on PORT_BASE+1 (stopped
# again at exit unless --keep-db or it already ran), with its MARIADB_* settings exported (what `scripts/mariadb.sh env` prints). Sets
# `port_base` (PORT_BASE from the environment, else the default) and `bench_data`. JOBS: build jobs
# (default 3).
bench_prepare() {
  local name=$1 default_port=$2 build=1 keep_db=0 was_running=0 arg
  shift 2
  pass=()
  for arg in "$@"; do
    case $arg in
      --no-build) build=0 ;;
      --keep-db) keep_db=1 ;;
      *) pass+=("$arg") ;;
    esac
  done
  port_base=${PORT_BASE:-$default_port}
  bench_data=.data/$name/db

  if ((build)); then
    [[ -f build/release/build.ninja ]] ||
      cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DOPSDESK_TESTS=OFF --log-level=WARNING
    ninja -C build/release -j "${JOBS:-3}" opsdesk-server
  fi

  bash scripts/mariadb.sh status "$bench_data" >/dev/null 2>&1 && was_running=1
  bash scripts/mariadb.sh start "$bench_data" "$((port_base + 1))" >/dev/null
  if ((!keep_db && !was_running)); then
    trap 'bash scripts/mariadb.sh stop "$bench_data"' EXIT
  fi
  eval "$(bash scripts/mariadb.sh env "$bench_data")"
}
