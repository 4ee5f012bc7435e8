#!/usr/bin/python3
"""HTTP API benchmark of opsdesk-server, with wrk as the load generator.

Three measurements, each for --duration seconds:

  profile     GET /v1/user/profile with a session token, --connections connections (default 64): the
              access check (one session read) plus the profile's reads (user row, sessions, API keys).
  baseline    sysbench oltp_point_select against the same MariaDB with as many threads: what the
              database alone answers for single-row primary-key reads, so the profile figure can be read
              against it.
  login       POST /v1/user/auth/login of one user, --login-connections connections (default 16): a
              storm of logins, bound by one bcrypt comparison (cost 10) per request.

    bench/api/api.py [--bin build/release/opsdesk-server] [--duration 10] [--connections 64]
                     [--login-connections 16] [--threads 4]

The database: OPSDESK_TEST_DB_HOST/PORT/USER/PASSWORD when set, else a private MariaDB in .data/bench
(started by scripts/mariadb.sh on a free port and stopped again). Needs wrk and sysbench (Debian
packages of the same names). Every answer must be a 2xx; a run with other answers is reported as failed.
Not part of the test run.
"""

import argparse
import base64
import hashlib
import os
import pathlib
import re
import secrets
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import uuid

import pymysql

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
from helpers import ENV_TEMPLATE_LINES, bcrypt_hash, free_port, new_session_token  # noqa: E402

LOGIN_LUA = """
wrk.method = "POST"
wrk.body = '{"Username":"storm","Password":"%s"}'
wrk.headers["Content-Type"] = "application/json"
"""


# ------------------------------------------------------------------------------------------ database

def private_mariadb():
    """Starts .data/bench when needed; returns (connection settings, a stop function or None)."""
    ctl = ["bash", str(ROOT / "scripts" / "mariadb.sh")]
    data = str(ROOT / ".data" / "bench")
    running = subprocess.run(ctl + ["status", data], capture_output=True).returncode == 0
    if not running:
        subprocess.run(ctl + ["start", data, str(free_port())], check=True, stdout=subprocess.DEVNULL)
    out = subprocess.run(ctl + ["env", data], check=True, capture_output=True, text=True).stdout
    env = dict(line.removeprefix("export ").split("=", 1) for line in out.splitlines())
    settings = {"host": env["MARIADB_HOSTNAME"], "port": int(env["MARIADB_PORT"]),
                "user": env["MARIADB_USERNAME"], "password": env["MARIADB_PASSWORD"]}
    return settings, (lambda: subprocess.run(ctl + ["stop", data], check=True)) if not running else None


def db_settings():
    keys = ["OPSDESK_TEST_DB_HOST", "OPSDESK_TEST_DB_PORT", "OPSDESK_TEST_DB_USER", "OPSDESK_TEST_DB_PASSWORD"]
    if all(k in os.environ for k in keys):
        host, port, user, password = (os.environ[k] for k in keys)
        return {"host": host, "port": int(port), "user": user, "password": password}, None
    return private_mariadb()


# -------------------------------------------------------------------------------------------- server

def start_server(binary, workdir, db, database):
    port = free_port()
    values = {}
    for line in ENV_TEMPLATE_LINES:
        if line and not line.startswith("#"):
            key, _, value = line.partition("=")
            values[key] = value
    values.update(HOST="127.0.0.1", PORT=str(port), COLORIZED_OUTPUT="false", DEBUG="false",
                  MARIADB_HOSTNAME=db["host"], MARIADB_PORT=str(db["port"]), MARIADB_USERNAME=db["user"],
                  MARIADB_PASSWORD=db["password"], MARIADB_DATABASE_NAME=database,
                  MASTER_ACCOUNT_PASSWORD=secrets.token_urlsafe(12))
    (workdir / ".env").write_text("".join(f"{k}={v}\n" for k, v in values.items()))
    env = {k: v for k, v in os.environ.items() if k not in values and not k.startswith("OPSDESK_")}
    log = open(workdir / "output.log", "wb")
    proc = subprocess.Popen([binary], cwd=workdir, env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
    deadline = time.monotonic() + 60
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return proc, port
        except OSError:
            if proc.poll() is not None or time.monotonic() > deadline:
                proc.kill()
                sys.exit("server did not start:\n" + (workdir / "output.log").read_text(errors="replace"))
            time.sleep(0.01)


def add_user(conn, username, password):
    user_id = str(uuid.uuid4())
    conn.cursor().execute(
        "INSERT INTO users (id, role_id, avatar, username, email, password, deactivated, updated_at, created_at)"
        " VALUES (%s, '', '', %s, %s, %s, 0, NOW(3), NOW(3))",
        (user_id, username, f"{username}@bench.test", bcrypt_hash(password)))
    return user_id


def add_session(conn, user_id):
    """A session as the server stores it (the SHA-256 digest of the token); returns the token."""
    token = new_session_token()
    conn.cursor().execute(
        "INSERT INTO user_sessions (id, id_for_deletion, user_id, user_agent, expires_at)"
        " VALUES (%s, %s, %s, 'bench', DATE_ADD(NOW(3), INTERVAL 1 DAY))",
        (hashlib.sha256(token.encode()).hexdigest(), str(uuid.uuid4()), user_id))
    return token


# ------------------------------------------------------------------------------------------- runners

_UNITS = {"us": 1e-3, "ms": 1.0, "s": 1e3, "m": 60e3}


def _ms(text):
    value, unit = re.fullmatch(r"([\d.]+)(us|ms|s|m)", text).groups()
    return float(value) * _UNITS[unit]


def wrk(args, url, connections, extra):
    out = subprocess.run(["wrk", "--latency", "-t", str(min(args.threads, connections)), "-c", str(connections),
                          "-d", f"{args.duration}s", *extra, url], check=True, capture_output=True, text=True).stdout
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    pct = {p: _ms(v) for p, v in re.findall(r"^\s+(50|90|99)%\s+(\S+)", out, re.M)}
    bad = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", out)
    errors = re.search(r"Socket errors: (.*)", out)
    return {"rate": rate, "pct": pct, "non2xx": int(bad.group(1)) if bad else 0,
            "errors": errors.group(1) if errors else "", "raw": out}


def sysbench_point_select(args, db, database):
    common = ["sysbench", "oltp_point_select", "--db-driver=mysql", f"--mysql-host={db['host']}",
              f"--mysql-port={db['port']}", f"--mysql-user={db['user']}", f"--mysql-password={db['password']}",
              f"--mysql-db={database}", "--tables=1", "--table-size=100000"]
    subprocess.run(common + ["prepare"], check=True, capture_output=True)
    try:
        out = subprocess.run(common + [f"--threads={args.connections}", f"--time={args.duration}",
                                       "--percentile=99", "run"], check=True, capture_output=True, text=True).stdout
    finally:
        subprocess.run(common + ["cleanup"], capture_output=True)
    rate = float(re.search(r"queries:\s+\d+\s+\(([\d.]+) per sec", out).group(1))
    p99 = float(re.search(r"99th percentile:\s+([\d.]+)", out).group(1))
    avg = float(re.search(r"avg:\s+([\d.]+)", out).group(1))
    return {"rate": rate, "avg": avg, "p99": p99}


def report_wrk(label, result, connections):
    p = result["pct"]
    print(f"  {label:<28} {result['rate']:9.0f} req/s   p50 {p['50']:7.2f} ms   p90 {p['90']:7.2f} ms   "
          f"p99 {p['99']:7.2f} ms   ({connections} connections)")
    if result["non2xx"] or result["errors"]:
        print(f"    FAILED: {result['non2xx']} answers not 2xx; socket errors: {result['errors'] or 'none'}")
        return False
    return True


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin", default=str(ROOT / "build" / "release" / "opsdesk-server"))
    parser.add_argument("--duration", type=int, default=10)
    parser.add_argument("--connections", type=int, default=64)
    parser.add_argument("--login-connections", type=int, default=16)
    parser.add_argument("--threads", type=int, default=4, help="wrk threads")
    args = parser.parse_args()
    args.bin = os.path.abspath(args.bin)
    if not os.access(args.bin, os.X_OK):
        sys.exit(f"{args.bin} not found: build it first (bench/api/run.sh does)")
    for tool in ("wrk", "sysbench"):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} not found: apt-get install {tool}")

    db, stop_db = db_settings()
    admin = pymysql.connect(autocommit=True, **db)
    suffix = secrets.token_hex(6)
    server_db, sysbench_db = f"opsdesk_api_{suffix}", f"opsdesk_sb_{suffix}"
    workdir = pathlib.Path(tempfile.mkdtemp(prefix="opsdesk-bench-api-"))
    proc = None
    ok = True
    try:
        for name in (server_db, sysbench_db):
            admin.cursor().execute(f"CREATE DATABASE `{name}` CHARACTER SET utf8mb4")
        proc, port = start_server(args.bin, workdir, db, server_db)
        conn = pymysql.connect(autocommit=True, database=server_db, **db)
        token = add_session(conn, add_user(conn, "bench", "bench-pw"))
        add_user(conn, "storm", "storm-pw")
        base = f"http://127.0.0.1:{port}"

        print(f"opsdesk-server HTTP API, {args.duration} s each ({args.bin})")
        profile = wrk(args, base + "/v1/user/profile", args.connections, ["-H", f"X-Authorization: {token}"])
        ok &= report_wrk("GET /v1/user/profile", profile, args.connections)

        baseline = sysbench_point_select(args, db, sysbench_db)
        print(f"  {'sysbench oltp_point_select':<28} {baseline['rate']:9.0f} q/s     avg {baseline['avg']:7.2f} ms   "
              f"p99 {baseline['p99']:7.2f} ms   ({args.connections} threads)")

        lua = workdir / "login.lua"
        lua.write_text(LOGIN_LUA % base64.b64encode(b"storm-pw").decode())
        login = wrk(args, base + "/v1/user/auth/login", args.login_connections, ["-s", str(lua)])
        ok &= report_wrk("POST /v1/user/auth/login", login, args.login_connections)
        sessions = conn.cursor()
        sessions.execute("SELECT COUNT(*) FROM user_sessions")
        print(f"  sessions stored by the login storm: {sessions.fetchone()[0] - 1}")
        conn.close()
    finally:
        if proc is not None:
            proc.kill()
            proc.wait()
        for name in (server_db, sysbench_db):
            admin.cursor().execute(f"DROP DATABASE IF EXISTS `{name}`")
        admin.close()
        shutil.rmtree(workdir, ignore_errors=True)
        if stop_db:
            stop_db()
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
