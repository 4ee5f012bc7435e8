#!/usr/bin/env bash
# A private MariaDB server for development and tests: its own data folder, port and socket, bound to
# 127.0.0.1 only, run as the current user.
#
#   scripts/mariadb.sh start  DATA_DIR [PORT]  create the instance on first use, then start it; a no-op
#                                              when it already runs on PORT (default: the last port, else 3307)
#   scripts/mariadb.sh stop   DATA_DIR         stop it and wait until the process has ended
#   scripts/mariadb.sh status DATA_DIR         exit 0 and print "running ..." when it runs, exit 3 when not
#   scripts/mariadb.sh env    DATA_DIR         print shell exports (MARIADB_*) for the application user
#   scripts/mariadb.sh test-env DATA_DIR       the same as OPSDESK_TEST_DB_*, plus OPSDESK_MARIADB_CTL
#   scripts/mariadb.sh client DATA_DIR [ARGS]  run the mariadb client as the administrator, with ARGS
#
# The application user "opsdesk" (password generated once, kept in DATA_DIR/app-password, mode 0600)
# owns every database whose name starts with "opsdesk", may create and drop such databases, and has no
# other rights. The database "opsdesk" is created on start. DATA_DIR/ctl is written on start: a command
# that takes "start", "stop" or "status" for this instance and its port.
set -euo pipefail

readonly app_user=opsdesk
readonly app_database=opsdesk
readonly default_port=3307
readonly wait_seconds=60

usage() {
  echo "usage: $0 {start|stop|status|env|test-env|client} DATA_DIR [PORT]" >&2
  exit 2
}

action=${1:-}
[[ -n $action && -n ${2:-} ]] || usage
mkdir -p "$2"
dir=$(cd "$2" && pwd)
shift 2

script=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/$(basename "${BASH_SOURCE[0]}")
me=$(id -un)
cnf=$dir/my.cnf
datadir=$dir/data
pidfile=$dir/mariadbd.pid
logfile=$dir/mariadbd.log
portfile=$dir/port
passfile=$dir/app-password

# A Unix socket path may hold at most 107 bytes; deep checkouts get a socket under /tmp instead.
socket=$dir/mariadbd.sock
if ((${#socket} > 100)); then
  socket=${TMPDIR:-/tmp}/opsdesk-mariadb-$(printf '%s' "$dir" | md5sum | cut -c1-16).sock
fi

# Prints the pid of the running server of this instance, or fails.
running_pid() {
  [[ -f $pidfile ]] || return 1
  local pid
  pid=$(<"$pidfile")
  [[ $pid =~ ^[0-9]+$ ]] || return 1
  alive "$pid" || return 1
  local cmdline
  cmdline=$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null) || return 1
  [[ $cmdline == *"--defaults-file=$cnf "* ]] || return 1
  echo "$pid"
}

# True while the process exists and is not a zombie.
alive() {
  local state
  state=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) || return 1
  [[ -n $state && $state != Z ]]
}

stored_port() {
  if [[ -f $portfile ]]; then cat "$portfile"; else echo "$default_port"; fi
}

admin_client() {
  mariadb --defaults-file="$cnf" --user="$me" "$@"
}

write_config() {
  cat >"$cnf" <<CNF
[mariadbd]
datadir=$datadir
port=$1
bind-address=127.0.0.1
socket=$socket
pid-file=$pidfile
log-error=$logfile
skip-name-resolve
character-set-server=utf8mb4
collation-server=utf8mb4_general_ci
max_connections=1000
innodb_buffer_pool_size=128M
innodb_flush_log_at_trx_commit=2

[client]
socket=$socket
port=$1
CNF
  echo "$1" >"$portfile"
  cat >"$dir/ctl" <<CTL
#!/usr/bin/env bash
exec bash $(printf '%q' "$script") "\$1" $(printf '%q' "$dir") $1
CTL
  chmod +x "$dir/ctl"
}

install_once() {
  [[ -f $dir/.installed ]] && return 0
  rm -rf "$datadir"
  local as_root=()
  ((EUID == 0)) && as_root=(--user=root)
  if ! mariadb-install-db --defaults-file="$cnf" "${as_root[@]}" --datadir="$datadir" \
      --auth-root-authentication-method=socket --auth-root-socket-user="$me" \
      --skip-test-db >"$dir/install.log" 2>&1; then
    echo "mariadb.sh: mariadb-install-db failed, see $dir/install.log:" >&2
    tail -n 20 "$dir/install.log" >&2
    exit 1
  fi
  touch "$dir/.installed"
}

app_password() {
  if [[ ! -s $passfile ]]; then
    (umask 077 && od -An -N16 -tx1 /dev/urandom | tr -d ' \n' >"$passfile")
  fi
  chmod 600 "$passfile"
  cat "$passfile"
}

ensure_app_user() {
  local password
  password=$(app_password)
  admin_client <<SQL
CREATE DATABASE IF NOT EXISTS \`$app_database\` CHARACTER SET utf8mb4;
CREATE USER IF NOT EXISTS '$app_user'@'127.0.0.1' IDENTIFIED BY '$password';
CREATE USER IF NOT EXISTS '$app_user'@'localhost' IDENTIFIED BY '$password';
ALTER USER '$app_user'@'127.0.0.1' IDENTIFIED BY '$password';
ALTER USER '$app_user'@'localhost' IDENTIFIED BY '$password';
GRANT ALL PRIVILEGES ON \`$app_database%\`.* TO '$app_user'@'127.0.0.1';
GRANT ALL PRIVILEGES ON \`$app_database%\`.* TO '$app_user'@'localhost';
SQL
}

start() {
  local port=${1:-$(stored_port)} pid
  [[ $port =~ ^[0-9]+$ ]] || { echo "mariadb.sh: bad port '$port'" >&2; exit 2; }
  if pid=$(running_pid); then
    if [[ $(stored_port) == "$port" ]]; then
      return 0
    fi
    stop
  fi
  write_config "$port"
  install_once
  local as_root=()
  ((EUID == 0)) && as_root=(--user=root)
  # setsid: the server outlives the calling terminal's Ctrl-C; scripts stop it explicitly.
  setsid mariadbd --defaults-file="$cnf" "${as_root[@]}" </dev/null >>"$logfile" 2>&1 &
  pid=$!
  local deadline=$((SECONDS + wait_seconds))
  until mariadb-admin --defaults-file="$cnf" --user="$me" --connect-timeout=2 ping >/dev/null 2>&1; do
    if ! alive "$pid"; then
      echo "mariadb.sh: mariadbd ended during start-up (port $port), end of $logfile:" >&2
      tail -n 20 "$logfile" >&2
      exit 1
    fi
    if ((SECONDS > deadline)); then
      echo "mariadb.sh: mariadbd did not answer within ${wait_seconds}s, end of $logfile:" >&2
      tail -n 20 "$logfile" >&2
      kill -KILL "$pid" 2>/dev/null || true
      exit 1
    fi
    sleep 0.1
  done
  ensure_app_user
  echo "mariadb.sh: running on 127.0.0.1:$port (data in $dir)"
}

stop() {
  local pid
  pid=$(running_pid) || return 0
  kill -TERM "$pid" 2>/dev/null || true
  local deadline=$((SECONDS + wait_seconds)) killed=0
  while alive "$pid"; do
    if ((SECONDS > deadline)); then
      if ((killed)); then
        echo "mariadb.sh: mariadbd $pid survives SIGKILL" >&2
        exit 1
      fi
      echo "mariadb.sh: mariadbd $pid did not stop within ${wait_seconds}s, killing it" >&2
      kill -KILL "$pid" 2>/dev/null || true
      killed=1
      deadline=$((SECONDS + 10))
    fi
    sleep 0.1
  done
  rm -f "$pidfile"
}

case $action in
  start) start "${1:-}" ;;
  stop) stop ;;
  status)
    if pid=$(running_pid); then
      echo "running (pid $pid, port $(stored_port), data in $dir)"
    else
      echo "stopped (data in $dir)"
      exit 3
    fi
    ;;
  env)
    [[ -s $passfile ]] || { echo "mariadb.sh: $dir was never started" >&2; exit 1; }
    printf 'export MARIADB_HOSTNAME=127.0.0.1\n'
    printf 'export MARIADB_PORT=%q\n' "$(stored_port)"
    printf 'export MARIADB_USERNAME=%q\n' "$app_user"
    printf 'export MARIADB_PASSWORD=%q\n' "$(app_password)"
    printf 'export MARIADB_DATABASE_NAME=%q\n' "$app_database"
    ;;
  test-env)
    [[ -s $passfile ]] || { echo "mariadb.sh: $dir was never started" >&2; exit 1; }
    printf 'export OPSDESK_TEST_DB_HOST=127.0.0.1\n'
    printf 'export OPSDESK_TEST_DB_PORT=%q\n' "$(stored_port)"
    printf 'export OPSDESK_TEST_DB_USER=%q\n' "$app_user"
    printf 'export OPSDESK_TEST_DB_PASSWORD=%q\n' "$(app_password)"
    printf 'export OPSDESK_MARIADB_CTL=%q\n' "$dir/ctl"
    ;;
  client) admin_client "$@" ;;
  *) usage ;;
esac
