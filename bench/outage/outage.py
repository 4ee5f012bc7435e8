#!/usr/bin/python3
"""Database outage timeline of opsdesk-server: traffic flows while the server's database connections
are cut and refused for --outage seconds (a TCP relay between the server and MariaDB,
tests/e2e/helpers.TcpRelay), then restored.

Traffic, each kind from its own clients, every answer recorded with its time:
  session  GET /v1/user with a valid session token       (--clients clients, default 2: the clients are
  key      GET /v1/user with a valid API key               Python, few keep the timings fine-grained)
  login    POST /v1/user/auth/login, right password       (2 clients)
  ws       /ws upgrade with the valid session, first frame (1 client): message 2 or the close code

Reported per kind: answers before, during and after the outage; the time from the cut to the first
answer that is not a success (503, close 1013) and from the restore to the first success of a request
sent after it (answers are counted by the time their request was sent); and every
answer that would make a client drop its session (401, 400, close 4001), which must be none.

    bench/outage/outage.py [--bin build/release/opsdesk-server] [--outage 8] [--clients 2]

The database: OPSDESK_TEST_DB_HOST/PORT/USER/PASSWORD when set, else a private MariaDB in .data/bench
(started by scripts/mariadb.sh on a free port and stopped again). Not part of the test run.
"""

import argparse
import base64
import collections
import hashlib
import json
import os
import pathlib
import secrets
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import uuid

import pymysql
import requests

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
sys.path.insert(0, str(ROOT / "bench" / "startup"))
from helpers import TcpRelay, bcrypt_hash, free_port, new_session_token, stored_api_key  # noqa: E402
from startup import db_settings, write_env  # noqa: E402

SUCCESS = {200, "message 2"}
LOGOUT_LIKE = {400, 401, "close 4001"}


def ws_first_frame(port, token, timeout=10):
    """Opens /ws with the token and reads the first frame: "message N", "close CODE" or "http STATUS"."""
    key = base64.b64encode(secrets.token_bytes(16)).decode()
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall((f"GET /ws?auth={token} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\n"
                   f"Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: {key}\r\n\r\n").encode())
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(4096)
            if not chunk:
                return "dropped"
            data += chunk
        head, _, data = data.partition(b"\r\n\r\n")
        status = int(head.split()[1])
        if status != 101:
            return f"http {status}"
        while len(data) < 2 or len(data) < 2 + (data[1] & 0x7F):
            chunk = s.recv(4096)
            if not chunk:
                return "dropped"
            data += chunk
        opcode, length = data[0] & 0x0F, data[1] & 0x7F
        payload = data[2:2 + length]
        if opcode == 8:
            return f"close {struct.unpack('!H', payload[:2])[0]}" if len(payload) >= 2 else "close"
        return f"message {json.loads(payload)['Cmd']}"


class Traffic:
    def __init__(self):
        self.answers = []  # (started, answered: monotonic times, kind, outcome)
        self.lock = threading.Lock()
        self.stop = threading.Event()

    def loop(self, kind, call):
        while not self.stop.is_set():
            started = time.monotonic()
            try:
                outcome = call()
            except (requests.RequestException, OSError) as e:
                outcome = type(e).__name__
            with self.lock:
                self.answers.append((started, time.monotonic(), kind, outcome))


def summary(traffic, cut_at, restored_at):
    by_kind = collections.defaultdict(list)
    for started, answered, kind, outcome in traffic.answers:
        by_kind[kind].append((started, answered, outcome))
    bad = 0
    for kind in ("session", "key", "login", "ws"):
        answers = sorted(by_kind[kind])
        # By the time a request was sent: one sent before the cut may be answered during it.
        phases = {"before": collections.Counter(), "during": collections.Counter(), "after": collections.Counter()}
        for started, _, outcome in answers:
            phase = "before" if started < cut_at else "during" if started < restored_at else "after"
            phases[phase][outcome] += 1
        first_fail = min((a - cut_at for _, a, o in answers if a >= cut_at and o not in SUCCESS), default=None)
        first_ok = min((a - restored_at for s, a, o in answers if s >= restored_at and o in SUCCESS), default=None)
        logout_like = sum(1 for _, _, o in answers if o in LOGOUT_LIKE)
        bad += logout_like
        fmt = lambda c: ", ".join(f"{k}: {v}" for k, v in sorted(c.items(), key=str)) or "-"  # noqa: E731
        ms = lambda s: "none" if s is None else f"{s * 1000:.0f} ms"  # noqa: E731
        print(f"  {kind:<8} before [{fmt(phases['before'])}]  during [{fmt(phases['during'])}]  "
              f"after [{fmt(phases['after'])}]")
        print(f"  {'':<8} first failure {ms(first_fail)} after the cut, first success {ms(first_ok)} after the "
              f"restore, logout-like answers: {logout_like}")
    return bad


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin", default=str(ROOT / "build" / "release" / "opsdesk-server"))
    parser.add_argument("--outage", type=float, default=8.0, help="seconds the database is away")
    parser.add_argument("--clients", type=int, default=2, help="clients each for session and key requests")
    args = parser.parse_args()
    if not os.access(args.bin, os.X_OK):
        sys.exit(f"{args.bin} not found: build it first (bench/outage/run.sh does)")
    args.bin = os.path.abspath(args.bin)

    db, stop_db = db_settings()
    admin = pymysql.connect(autocommit=True, **db)
    database = "opsdesk_b_" + secrets.token_hex(6)
    admin.cursor().execute(f"CREATE DATABASE `{database}` CHARACTER SET utf8mb4")
    workdir = pathlib.Path(tempfile.mkdtemp(prefix="opsdesk-outage-"))
    relay = TcpRelay((db["host"], db["port"]))
    proc = None
    try:
        port = free_port()
        keys = write_env(workdir, {**db, "host": "127.0.0.1", "port": relay.port}, database, port)
        env = {k: v for k, v in os.environ.items() if k not in keys and not k.startswith("OPSDESK_")}
        log = open(workdir / "output.log", "wb")
        proc = subprocess.Popen([args.bin], cwd=workdir, env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        deadline = time.monotonic() + 60
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                if proc.poll() is not None or time.monotonic() > deadline:
                    sys.exit("server did not start:\n" + (workdir / "output.log").read_text(errors="replace"))
                time.sleep(0.01)

        conn = pymysql.connect(autocommit=True, database=database, **db)
        cur = conn.cursor()
        role, user = str(uuid.uuid4()), str(uuid.uuid4())
        cur.execute("INSERT INTO roles (id, master, display_name, description, sorting_order) VALUES"
                    " (%s, 0, 'bench', 'd', 1)", (role,))
        cur.execute("INSERT INTO role_permissions (role_id, permission_id) VALUES (%s, 'user_profile.api_keys')",
                    (role,))
        cur.execute("INSERT INTO users (id, role_id, username, email, password, deactivated) VALUES"
                    " (%s, %s, 'outage', 'outage@example.test', %s, 0)", (user, role, bcrypt_hash("outage-pw")))
        token, api_key = new_session_token(), new_session_token()
        cur.execute("INSERT INTO user_sessions (id, id_for_deletion, user_id, user_agent, expires_at) VALUES"
                    " (%s, %s, %s, 'bench', DATE_ADD(NOW(3), INTERVAL 1 DAY))",
                    (hashlib.sha256(token.encode()).hexdigest(), str(uuid.uuid4()), user))
        cur.execute("INSERT INTO user_api_keys (id, token, user_id, name, usage_count, created_at) VALUES"
                    " (%s, %s, %s, 'bench', 0, NOW(3))", (str(uuid.uuid4()), stored_api_key(api_key), user))
        conn.close()

        url = f"http://127.0.0.1:{port}"
        traffic = Traffic()

        def getter(headers):
            session = requests.Session()
            return lambda: session.get(url + "/v1/user", headers=headers, timeout=10).status_code

        def login():
            body = {"Username": "outage", "Password": base64.b64encode(b"outage-pw").decode()}
            return requests.post(url + "/v1/user/auth/login", json=body, timeout=10).status_code

        def ws():
            outcome = ws_first_frame(port, token)
            time.sleep(0.05)
            return outcome

        clients = ([("session", getter({"X-Authorization": token})) for _ in range(args.clients)]
                   + [("key", getter({"X-Api-Key": api_key})) for _ in range(args.clients)]
                   + [("login", login) for _ in range(2)] + [("ws", ws)])
        threads = [threading.Thread(target=traffic.loop, args=c, daemon=True) for c in clients]
        for t in threads:
            t.start()
        time.sleep(2)
        relay.cut()
        cut_at = time.monotonic()  # from here on nothing reaches MariaDB
        time.sleep(args.outage)
        restored_at = time.monotonic()  # from here on MariaDB may be reached again
        relay.restore()
        time.sleep(3)
        traffic.stop.set()
        for t in threads:
            t.join(15)

        print(f"opsdesk-server, database away for {args.outage:g} s ({args.bin})")
        bad = summary(traffic, cut_at, restored_at)
        if bad:
            sys.exit(f"{bad} answers would make a client drop its session")
    finally:
        if proc is not None:
            proc.terminate()
            proc.wait(10)
        relay.close()
        admin.cursor().execute(f"DROP DATABASE IF EXISTS `{database}`")
        admin.close()
        if stop_db:
            stop_db()


if __name__ == "__main__":
    main()
