#!/usr/bin/env bash
# Builds the server (release), starts the private development MariaDB (.data/dev), installs the web
# console into run/public/ and the API reference into run/public/swagger/ and runs the server in run/
# on http://127.0.0.1:8080 (the reference at /swagger/). Safe to run again:
# what exists is kept, except the console's own files, which are replaced by those of web/.
#   MARIADB_PORT   port of the development MariaDB (default 3307)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

bash scripts/setup.sh

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DOPSDESK_TESTS=OFF --log-level=WARNING
cmake --build build/release --target opsdesk-server -- -j "$(nproc)"

db_dir=.data/dev
bash scripts/mariadb.sh start "$db_dir" "${MARIADB_PORT:-3307}"
declare -A db
while read -r line; do
  line=${line#export }
  db[${line%%=*}]=$(eval "printf '%s' ${line#*=}")
done < <(bash scripts/mariadb.sh env "$db_dir")

mkdir -p run
if [[ ! -e run/.env ]]; then
  master_password=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
  (
    umask 077
    cat >run/.env <<ENV
DEBUG=false
COLORIZED_OUTPUT=true
HOST=127.0.0.1
PORT=8080

# Folder paths
FOLDER_GROUPTASKS_GROUPS=./groupTasks/groups/
FOLDER_GROUPTASKS_RUNNINGTASKS=./groupTasks/runningTasks/

FOLDER_LOGS_GROUPTASKS=./logs/grouptasks/
FOLDER_LOGS_SYSTEM=./logs/system/

FOLDER_PUBLIC_STATIC=./public/

# Log language configurations
LOG_LANGUAGE_GROUPTASKS=./grouptasks_lang_log_messages.json
LOG_LANGUAGE_SYSTEM=./system_lang_log_messages.json

# MariaDB
MARIADB_HOSTNAME=${db[MARIADB_HOSTNAME]}
MARIADB_PORT=${db[MARIADB_PORT]}
MARIADB_USERNAME=${db[MARIADB_USERNAME]}
MARIADB_PASSWORD=${db[MARIADB_PASSWORD]}
MARIADB_DATABASE_NAME=${db[MARIADB_DATABASE_NAME]}

# First account, created when the users table is empty
MASTER_ACCOUNT_PASSWORD=$master_password
MASTER_ACCOUNT_EMAIL=
ENV
  )
  users=$(bash scripts/mariadb.sh client "$db_dir" -N -B \
    -e "SELECT COUNT(*) FROM \`${db[MARIADB_DATABASE_NAME]}\`.users" 2>/dev/null || echo 0)
  if [[ $users == 0 ]]; then
    echo "First account: user 'admin', password '$master_password' (shown only now; kept in run/.env)"
  else
    echo "run.sh: wrote run/.env; the database already has users, so no first account will be created"
  fi
elif ! grep -qxF "MARIADB_PASSWORD=${db[MARIADB_PASSWORD]}" run/.env; then
  echo "run.sh: run/.env has other database settings than $db_dir; the server uses those of run/.env" >&2
fi

# Example group definitions, on first run only (the server itself adds requirements.txt).
groups=run/groupTasks/groups
mkdir -p "$groups"
if [[ -d examples/groups ]] && [[ -z $(find "$groups" -mindepth 1 ! -name requirements.txt -print -quit) ]]; then
  cp -a -n examples/groups/. "$groups/"
fi

# The console of this checkout; uploads in run/public/ stay.
bash scripts/install_console.sh run/public

# The API reference at /swagger/: its page and document, and beside them the WebSocket protocol
# reference that the page links (docs/ keeps the one copy of it).
mkdir -p run/public/swagger
cp swagger/* docs/socket-protocol.md run/public/swagger/

cd run
exec "$root/build/release/opsdesk-server"
