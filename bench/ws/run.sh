#!/usr/bin/env bash
# Side-by-side WebSocket fan-out benchmark: the release server on /ws and peer.js (plain `ws`).
#   bench/ws/run.sh [--held N] [--rates R1,R2,...] [--step-seconds S] [--strace-rate R] [--no-build]
#                   [--only ours|peer] [--workers K] [--client raw|ws] [--keep-going] [--peer single|multi]
# --peer multi runs peer-multi.js (one worker process per CPU of SERVER_CPUS) instead of peer.js.
# Environment: PORT_BASE (default 30500: server, +1 MariaDB, +2 peer), SERVER_CPUS (0-3), DB_CPUS (4),
# CLIENT_CPUS (5-12), DRIVER_CPUS (13), SERVER_BIN (build/release/opsdesk-server: another build to compare
# side by side, with --no-build). Results: .data/bench-ws/{ours,peer}.json and the printed lines.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
cd "$root"

held=5000 rates=5,10,20,40,80,160 step_seconds=6 strace_rate="" build=1 only="" workers=8 extra=() peer=single
while (($#)); do
  case $1 in
    --held) held=$2; shift 2 ;;
    --rates) rates=$2; shift 2 ;;
    --step-seconds) step_seconds=$2; shift 2 ;;
    --strace-rate) strace_rate=$2; shift 2 ;;
    --workers) workers=$2; shift 2 ;;
    --only) only=$2; shift 2 ;;
    --no-build) build=0; shift ;;
    --client) extra+=(--client "$2"); shift 2 ;;
    --keep-going) extra+=(--keep-going); shift ;;
    --peer) peer=$2; shift 2 ;;
    *) echo "run.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
base=${PORT_BASE:-30500}
server_port=$base db_port=$((base + 1)) peer_port=$((base + 2))
server_bin=${SERVER_BIN:-$root/build/release/opsdesk-server}
server_cpus=${SERVER_CPUS:-0-3} db_cpus=${DB_CPUS:-4} client_cpus=${CLIENT_CPUS:-5-12} driver_cpus=${DRIVER_CPUS:-13}

# Every socket is a descriptor: the server, the peer and the clients all need more than the default.
hard=$(ulimit -Hn)
if [[ $hard == unlimited ]] || ((hard > 65536)); then ulimit -n 65536; else ulimit -n "$hard"; fi

if [[ -n $strace_rate ]] && ! command -v strace >/dev/null; then
  apt-get -qq update && DEBIAN_FRONTEND=noninteractive apt-get -qq install -y --no-install-recommends strace
fi
[[ -d $here/node_modules/ws ]] || (cd "$here" && npm ci --no-audit --no-fund --silent)
# With --only peer nothing of ours is needed: no build, no MariaDB, no server.
ours=1
[[ $only == peer ]] && ours=0 build=0
if ((build)); then
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DOPSDESK_TESTS=OFF --log-level=WARNING
  cmake --build build/release --target opsdesk-server -- -j 3
fi

data=$root/.data/bench-ws
mkdir -p "$data"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  ((ours)) && bash scripts/mariadb.sh stop "$data/db" || true
}
trap cleanup EXIT

wait_port() {
  for _ in $(seq 300); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "run.sh: nothing listens on port $1" >&2
  exit 1
}

if ((ours)); then
  taskset -c "$db_cpus" bash scripts/mariadb.sh start "$data/db" "$db_port" >/dev/null
  declare -A db
  while read -r line; do
    line=${line#export }
    db[${line%%=*}]=$(eval "printf '%s' ${line#*=}")
  done < <(bash scripts/mariadb.sh env "$data/db")
  dbname=opsdesk_benchws
  bash scripts/mariadb.sh client "$data/db" -e "DROP DATABASE IF EXISTS \`$dbname\`; CREATE DATABASE \`$dbname\`"

  work=$data/server
  rm -rf "$work" && mkdir -p "$work"
  cat >"$work/.env" <<ENV
DEBUG=false
COLORIZED_OUTPUT=false
HOST=127.0.0.1
PORT=$server_port
FOLDER_GROUPTASKS_GROUPS=./groupTasks/groups/
FOLDER_GROUPTASKS_RUNNINGTASKS=./groupTasks/runningTasks/
FOLDER_LOGS_GROUPTASKS=./logs/grouptasks/
FOLDER_LOGS_SYSTEM=./logs/system/
FOLDER_PUBLIC_STATIC=./public/
LOG_LANGUAGE_GROUPTASKS=./grouptasks_lang_log_messages.json
LOG_LANGUAGE_SYSTEM=./system_lang_log_messages.json
MARIADB_HOSTNAME=127.0.0.1
MARIADB_PORT=$db_port
MARIADB_USERNAME=${db[MARIADB_USERNAME]}
MARIADB_PASSWORD=${db[MARIADB_PASSWORD]}
MARIADB_DATABASE_NAME=$dbname
ENV

  (cd "$work" && exec taskset -c "$server_cpus" "$server_bin" >server.log 2>&1) &
  server_pid=$!
  pids+=("$server_pid")
  wait_port "$server_port"
fi

# Held sockets plus a pool used once each by the churn driver (each churn connection is a new user).
churn_pool=$(( ${CHURN_POOL:-30000} ))
node "$here/gen.js" $((held + churn_pool)) "$data/users.sql" "$data/tokens.tsv"
((ours)) && bash scripts/mariadb.sh client "$data/db" "$dbname" <"$data/users.sql"

if [[ $peer == multi ]]; then
  taskset -c "$server_cpus" node "$here/peer-multi.js" "$peer_port" "$(taskset -c "$server_cpus" nproc)" >"$data/peer.log" 2>&1 &
else
  taskset -c "$server_cpus" node "$here/peer.js" "$peer_port" >"$data/peer.log" 2>&1 &
fi
peer_pid=$!
pids+=("$peer_pid")
wait_port "$peer_port"

echo "uptime: $(uptime)"
echo "server: pid ${server_pid:-none} on cpus $server_cpus; peer: pid $peer_pid on cpus $server_cpus; clients on cpus $client_cpus"
common=(--tokens "$data/tokens.tsv" --held "$held" --workers "$workers" --worker-cpus "$client_cpus"
  --rates "$rates" --step-seconds "$step_seconds")
[[ -n $strace_rate ]] && common+=(--strace-rate "$strace_rate")
common+=("${extra[@]}")
if [[ $only != peer ]]; then
  taskset -c "$driver_cpus" node "$here/load.js" --label ours --url "ws://127.0.0.1:$server_port/ws" \
    --pid "$server_pid" --out "$data/ours.json" "${common[@]}"
fi
if [[ $only != ours ]]; then
  # The peer keys its users by token; a fresh token pool keeps every churn user new.
  cut -f1 "$data/tokens.tsv" >"$data/peer-tokens.tsv"
  taskset -c "$driver_cpus" node "$here/load.js" --label peer --url "ws://127.0.0.1:$peer_port/ws" \
    --pid "$peer_pid" --out "$data/peer.json" "${common[@]/$data\/tokens.tsv/$data/peer-tokens.tsv}"
fi
