#!/usr/bin/python3
"""Idle and slowloris HTTP connections against opsdesk-server: what they cost while held, and that the
read deadlines end them.

  idle       --idle connections (default 200) that make one request, read the answer and then stay
             open without sending anything: the keep-alive idle limit (75 s) must close them.
  slowloris  --slowloris connections (default 200) that send a request line and then one header line
             every --drip seconds (default 5), never ending the headers: the header deadline (30 s from
             the accept) must close them.

Figures: the server's RSS (VmRSS of /proc/<pid>/status) before, with every connection open and after
the deadlines; the p99 of a control request (GET --probe-path with a session token, one keep-alive
connection, --probe-requests requests 2 ms apart) before and while the connections are held; and when
the server closed each kind (seconds after it opened, min/max). Goals: RSS growth under 100 MiB, control
p99 while held <= 2 x before, every attacking connection closed by its deadline (+5 s).

    bench/attack/http_slow.py [--bin build/release/opsdesk-server] [--idle 200] [--slowloris 200]
                              [--server-cpus 0-5] [--ports 32500-32999]

The database as bench/api/api.py finds it (OPSDESK_TEST_DB_* or a private MariaDB in .data/bench-api).
Runs about 85 s. Not part of the test run.
"""

import argparse
import http.client
import os
import pathlib
import re
import secrets
import selectors
import socket
import sys
import tempfile
import time

import pymysql

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "bench" / "api"))
from api import Ports, add_session, add_user, db_settings, default_split, start_server  # noqa: E402

HEADER_DEADLINE = 30
IDLE_DEADLINE = 75
MIB = 1 << 20


def rss(pid):
    text = pathlib.Path(f"/proc/{pid}/status").read_text()
    return int(re.search(r"^VmRSS:\s+(\d+) kB", text, re.M).group(1)) * 1024


def probe(port, path, token, count):
    """p50 and p99 (ms) of `count` GETs on one keep-alive connection."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    times = []
    for _ in range(count):
        start = time.perf_counter()
        conn.request("GET", path, headers={"X-Authorization": token})
        answer = conn.getresponse()
        answer.read()
        times.append((time.perf_counter() - start) * 1e3)
        if answer.status != 200:
            sys.exit(f"control request answered {answer.status}")
        time.sleep(0.002)
    conn.close()
    times.sort()
    return times[len(times) // 2], times[min(len(times) - 1, int(len(times) * 0.99))]


class Attack:
    """The attacking connections, watched with one selector: a readable socket means the server closed
    it (or, wrongly, answered)."""

    def __init__(self):
        self.sel = selectors.DefaultSelector()
        self.open = {}  # socket -> (kind, opened at)
        self.closed = {"idle": [], "slowloris": []}  # seconds from opening until the server closed it
        self.answered = 0

    def add(self, sock, kind):
        sock.setblocking(False)
        self.open[sock] = (kind, time.monotonic())
        self.sel.register(sock, selectors.EVENT_READ)

    def poll(self, timeout):
        for key, _ in self.sel.select(timeout):
            sock = key.fileobj
            try:
                data = sock.recv(65536)
            except (ConnectionResetError, BlockingIOError):
                data = b""
            if data:
                self.answered += 1
            kind, opened = self.open.pop(sock)
            self.closed[kind].append(time.monotonic() - opened)
            self.sel.unregister(sock)
            sock.close()

    def drip(self):
        for sock, (kind, _) in list(self.open.items()):
            if kind == "slowloris":
                try:
                    sock.send(b"X-Drip: " + secrets.token_hex(4).encode() + b"\r\n")
                except OSError:
                    pass

    def count(self, kind):
        return sum(1 for k, _ in self.open.values() if k == kind)


def main():
    server_d, _, _ = default_split()
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin", default=str(ROOT / "build" / "release" / "opsdesk-server"))
    parser.add_argument("--idle", type=int, default=200)
    parser.add_argument("--slowloris", type=int, default=200)
    parser.add_argument("--drip", type=float, default=5.0, help="seconds between two header lines of a slowloris")
    parser.add_argument("--probe-path", default="/v1/user/profile")
    parser.add_argument("--probe-requests", type=int, default=400)
    parser.add_argument("--server-cpus", default=server_d)
    parser.add_argument("--db-cpus", default="0-%d" % (os.cpu_count() - 1))
    parser.add_argument("--ports", default="32500-32999")
    args = parser.parse_args()
    args.bin = os.path.abspath(args.bin)
    if not os.access(args.bin, os.X_OK):
        sys.exit(f"{args.bin} not found: build it first (cmake --build build/release --target opsdesk-server)")

    ports = Ports(args.ports)
    db, stop_db, _ = db_settings(ports, args.db_cpus)
    admin = pymysql.connect(autocommit=True, **db)
    database = f"opsdesk_attack_{secrets.token_hex(6)}"
    workdir = pathlib.Path(tempfile.mkdtemp(prefix="opsdesk-bench-attack-"))
    proc = None
    try:
        admin.cursor().execute(f"CREATE DATABASE `{database}` CHARACTER SET utf8mb4")
        proc, server_cmd = start_server(args, workdir, db, database, ports.take())
        port = int(re.search(r"^PORT=(\d+)$", (workdir / ".env").read_text(), re.M).group(1))
        conn = pymysql.connect(autocommit=True, database=database, **db)
        user_id, _ = add_user(conn, "control", "control-pw")
        token = add_session(conn, user_id)
        print(f"opsdesk-server, {args.idle} idle and {args.slowloris} slowloris connections ({args.bin})")
        print(f"  server: {' '.join(server_cmd)}")

        probe(port, args.probe_path, token, 50)  # warm-up: the pool's database connections
        rss_before = rss(proc.pid)
        p50_idle, p99_idle = probe(port, args.probe_path, token, args.probe_requests)

        attack = Attack()
        started = time.monotonic()
        for _ in range(args.idle):
            sock = socket.create_connection(("127.0.0.1", port), timeout=5)
            sock.sendall(b"GET /v1/nothing-here HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            head = b""
            while b"\r\n\r\n" not in head:
                head += sock.recv(65536)
            # A 404 with a short body: read it whole so that the connection is idle afterwards.
            length = int(re.search(rb"(?i)content-length:\s*(\d+)", head).group(1))
            rest = head.split(b"\r\n\r\n", 1)[1]
            while len(rest) < length:
                rest += sock.recv(65536)
            attack.add(sock, "idle")
        for _ in range(args.slowloris):
            sock = socket.create_connection(("127.0.0.1", port), timeout=5)
            sock.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n")
            attack.add(sock, "slowloris")
        opened_in = time.monotonic() - started
        attack.poll(1.0)
        rss_held = rss(proc.pid)
        p50_held, p99_held = probe(port, args.probe_path, token, args.probe_requests)
        held = {"idle": attack.count("idle"), "slowloris": attack.count("slowloris")}

        next_drip = time.monotonic() + args.drip
        limit = started + IDLE_DEADLINE + 10
        while attack.open and time.monotonic() < limit:
            attack.poll(max(0.0, min(1.0, next_drip - time.monotonic())))
            if time.monotonic() >= next_drip:
                attack.drip()
                next_drip += args.drip
        time.sleep(1)
        rss_after = rss(proc.pid)

        def span(kind):
            times = attack.closed[kind]
            return f"{len(times)} closed, after {min(times):.1f}-{max(times):.1f} s" if times else "0 closed"

        growth = (rss_held - rss_before) / MIB
        print(f"  opened in {opened_in:.2f} s; still open 1 s later: {held['idle']} idle, "
              f"{held['slowloris']} slowloris")
        print(f"  RSS: before {rss_before / MIB:.1f} MiB, held {rss_held / MIB:.1f} MiB (+{growth:.1f} MiB), "
              f"after the deadlines {rss_after / MIB:.1f} MiB")
        print(f"  control {args.probe_path}: p50/p99 before {p50_idle:.2f}/{p99_idle:.2f} ms, "
              f"held {p50_held:.2f}/{p99_held:.2f} ms")
        print(f"  idle ({IDLE_DEADLINE} s limit): {span('idle')}; slowloris ({HEADER_DEADLINE} s limit): "
              f"{span('slowloris')}; still open at the end: {len(attack.open)}; answered instead of closed: "
              f"{attack.answered}")
        goals = {
            "RSS growth < 100 MiB": growth < 100,
            "control p99 held <= 2 x before": p99_held <= 2 * max(p99_idle, 0.1),
            "every connection closed by its deadline (+5 s)":
                not attack.open and attack.answered == 0
                and all(t <= IDLE_DEADLINE + 5 for t in attack.closed["idle"])
                and all(t <= HEADER_DEADLINE + 5 for t in attack.closed["slowloris"]),
        }
        for goal, ok in goals.items():
            print(f"  {'PASS' if ok else 'FAIL'} {goal}")
        return 0 if all(goals.values()) else 1
    finally:
        if proc:
            proc.terminate()
            try:
                proc.wait(10)
            except Exception:
                proc.kill()
        admin.cursor().execute(f"DROP DATABASE IF EXISTS `{database}`")
        if stop_db:
            stop_db()


if __name__ == "__main__":
    sys.exit(main())
