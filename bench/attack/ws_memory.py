#!/usr/bin/python3
"""WebSocket memory attack on opsdesk-server: peers that send huge unfinished messages.

Each scenario opens --sockets WebSocket connections (default 60) on loopback and sends on each one
unfinished fragmented message of --message-mb MB (default 15.6) in --fragment-kb KiB fragments (default
64), never the final fragment, and never answers a close frame. The server's RSS (VmRSS of
/proc/<pid>/status) is read before the attack, every 50 ms during it (the peak), and after it; a light
probe (--probe-connections keep-alive connections, each waiting --probe-delay ms between requests)
measures the p99 of GET --probe-path alone (idle) and while the attack runs.

Scenarios:
  unknown   every socket with a 36-character "auth" that names no session (the server upgrades, sends
            4001 and must keep nothing of what follows). Goal: RSS growth < 100 MiB and probe p99 during
            the attack <= 2 x idle.
  session   every socket with a valid login session (the server must refuse each message once it
            passes 1 MiB, so at most sockets x 1 MiB is ever held). Reported, same goals.

The attackers run in --attack-procs processes pinned to --load-cpus, the server to --server-cpus
(defaults from bench/api/api.py: about 2/5 of the CPUs for the server, 4/15 for the load).

    bench/attack/ws_memory.py [--bin build/release/opsdesk-server] [--scenarios unknown,session]
                              [--sockets 60] [--message-mb 15.6] [--hold 8]

The database: OPSDESK_TEST_DB_HOST/PORT/USER/PASSWORD when set, else a private MariaDB in
.data/bench-api (scripts/mariadb.sh, stopped again at the end). Loopback only; not part of the tests.
"""

import argparse
import http.client
import multiprocessing
import os
import pathlib
import secrets
import socket
import struct
import sys
import tempfile
import threading
import time

import pymysql

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "bench" / "api"))
import api  # noqa: E402  (server start, database and session helpers of the API benchmark)


# ------------------------------------------------------------------------------------------ attacker

def frame_header(opcode, size, fin):
    first = (0x80 if fin else 0) | opcode
    if size < 126:
        head = struct.pack("!BB", first, 0x80 | size)
    elif size <= 0xFFFF:
        head = struct.pack("!BBH", first, 0x80 | 126, size)
    else:
        head = struct.pack("!BBQ", first, 0x80 | 127, size)
    return head + b"\0\0\0\0"  # mask key 0: the payload goes out as it is


def close_code(data):
    """The code of the first close frame among the server frames in `data`, or None."""
    at = 0
    while at + 2 <= len(data):
        opcode, size = data[at] & 0x0F, data[at + 1] & 0x7F
        at += 2
        if size == 126:
            size, at = struct.unpack("!H", data[at:at + 2])[0], at + 2
        elif size == 127:
            size, at = struct.unpack("!Q", data[at:at + 8])[0], at + 8
        if opcode == 0x8 and size >= 2 and at + 2 <= len(data):
            return struct.unpack("!H", data[at:at + 2])[0]
        at += size
    return None


def attack_socket(port, auth, message_bytes, fragment_bytes, hold, start, results):
    """One attacking peer: upgrade, then the unfinished message; records (bytes sent, seconds from the
    start until the server dropped it or None, the close code it received or None)."""
    sent, dropped, rest, began, sock = 0, None, b"", None, None
    try:
        sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        sock.sendall((f"GET /ws?auth={auth} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\n"
                      "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n").encode())
        while b"\r\n\r\n" not in rest:
            chunk = sock.recv(4096)
            if not chunk:
                raise ConnectionError("closed during the upgrade")
            rest += chunk
        rest = rest.split(b"\r\n\r\n", 1)[1]
        start.wait()
        began = time.monotonic()
        payload = b"x" * fragment_bytes
        while sent < message_bytes:
            n = min(fragment_bytes, message_bytes - sent)
            sock.sendall(frame_header(0x1 if sent == 0 else 0x0, n, False) + payload[:n])
            sent += n
        # The message stays unfinished and the close frame is never answered; read until dropped.
        sock.settimeout(0.2)
        while time.monotonic() - began < hold:
            try:
                chunk = sock.recv(65536)
            except socket.timeout:
                continue
            if not chunk:
                dropped = time.monotonic() - began
                break
            rest += chunk
    except OSError:
        if began is not None:
            dropped = time.monotonic() - began
    results.append((sent, dropped, close_code(rest)))
    if sock is not None:
        sock.close()


def attack_process(cpus, port, auths, message_bytes, fragment_bytes, hold, go, out):
    os.sched_setaffinity(0, cpus)
    start = threading.Event()
    results = []
    threads = [threading.Thread(target=attack_socket,
                                args=(port, a, message_bytes, fragment_bytes, hold, start, results))
               for a in auths]
    for t in threads:
        t.start()
    go.wait()
    start.set()
    for t in threads:
        t.join()
    out.put(results)


# -------------------------------------------------------------------------------------- measurement

def rss_mib(pid):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
    return 0.0


class Probe:
    """Keep-alive GETs from a few threads until stopped; latencies in ms."""

    def __init__(self, port, path, token, connections, delay_ms):
        self.port, self.path, self.token = port, path, token
        self.delay = delay_ms / 1000
        self.stop = threading.Event()
        self.latencies, self.failures = [], 0
        self.threads = [threading.Thread(target=self.run) for _ in range(connections)]

    def run(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        while not self.stop.is_set():
            began = time.perf_counter()
            try:
                conn.request("GET", self.path, headers={"X-Authorization": self.token})
                answer = conn.getresponse()
                answer.read()
                ok = 200 <= answer.status < 300
            except (OSError, http.client.HTTPException):
                ok = False
                conn.close()
                conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
            if ok:
                self.latencies.append((time.perf_counter() - began) * 1000)
            else:
                self.failures += 1
            time.sleep(self.delay)
        conn.close()

    def __enter__(self):
        for t in self.threads:
            t.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        for t in self.threads:
            t.join()

    def p99(self):
        values = sorted(self.latencies)
        return values[min(len(values) - 1, int(len(values) * 0.99))] if values else float("nan")


def run_scenario(args, name, port, pid, auths, idle_p99):
    load_cpus = api.cpu_list(args.load_cpus)
    message_bytes = int(args.message_mb * 1e6)
    fragment_bytes = args.fragment_kb * 1024
    ctx = multiprocessing.get_context("fork")
    go, out = ctx.Event(), ctx.Queue()
    groups = [auths[i::args.attack_procs] for i in range(args.attack_procs)]
    procs = [ctx.Process(target=attack_process,
                         args=(load_cpus, port, g, message_bytes, fragment_bytes, args.hold, go, out))
             for g in groups if g]
    for p in procs:
        p.start()
    time.sleep(1.0)  # the upgrades are done and the hub has answered them
    before = rss_mib(pid)
    peak = before
    with Probe(port, args.probe_path, args.token, args.probe_connections, args.probe_delay) as probe:
        began = time.monotonic()
        go.set()
        results = []
        while len(results) < len(procs) or time.monotonic() - began < 1.0:
            peak = max(peak, rss_mib(pid))
            while not out.empty():
                results.append(out.get())
            time.sleep(0.05)
        attack_seconds = time.monotonic() - began
    for p in procs:
        p.join()
    time.sleep(0.5)
    after = rss_mib(pid)
    flat = [r for group in results for r in group]
    sent = sum(r[0] for r in flat)
    dropped = sorted(r[1] for r in flat if r[1] is not None)
    codes = {}
    for r in flat:
        codes[r[2]] = codes.get(r[2], 0) + 1
    p99 = probe.p99()
    growth = peak - before
    print(f"  {name}: {len(flat)} sockets x {args.message_mb} MB unfinished ({sent / 1e6:.0f} MB sent in all), "
          f"attack window {attack_seconds:.1f} s")
    print(f"    RSS before {before:.0f} MiB, peak {peak:.0f} MiB, after {after:.0f} MiB -> growth {growth:.0f} MiB "
          f"(goal < 100 MiB: {api.verdict(growth < 100)})")
    print(f"    close codes received {dict(sorted(codes.items(), key=lambda kv: str(kv[0])))}; dropped by the server: "
          f"{len(dropped)}" + (f", after {dropped[0]:.1f}-{dropped[-1]:.1f} s" if dropped else ""))
    print(f"    probe GET {args.probe_path}: p99 {p99:.2f} ms under attack vs {idle_p99:.2f} ms idle "
          f"({len(probe.latencies)} requests, {probe.failures} failed; goal <= 2 x idle: "
          f"{api.verdict(p99 <= 2 * idle_p99 and probe.failures == 0)})")
    return growth < 100 and p99 <= 2 * idle_p99 and probe.failures == 0


def main():
    server_d, load_d, db_d = api.default_split()
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin", default=str(ROOT / "build" / "release" / "opsdesk-server"))
    parser.add_argument("--scenarios", default="unknown,session")
    parser.add_argument("--sockets", type=int, default=60)
    parser.add_argument("--message-mb", type=float, default=15.6)
    parser.add_argument("--fragment-kb", type=int, default=64)
    parser.add_argument("--hold", type=float, default=8.0, help="seconds each attacker keeps its socket open")
    parser.add_argument("--attack-procs", type=int, default=4)
    parser.add_argument("--server-cpus", default=server_d)
    parser.add_argument("--load-cpus", default=load_d)
    parser.add_argument("--db-cpus", default=db_d)
    parser.add_argument("--ports", default="32500-32999")
    parser.add_argument("--probe-path", default="/v1/lmsc")
    parser.add_argument("--probe-connections", type=int, default=4)
    parser.add_argument("--probe-delay", type=int, default=5, help="ms each probe connection waits between requests")
    parser.add_argument("--idle-seconds", type=float, default=3.0)
    args = parser.parse_args()
    args.bin = os.path.abspath(args.bin)
    if not os.access(args.bin, os.X_OK):
        sys.exit(f"{args.bin} not found: build it first (cmake -B build/release -DCMAKE_BUILD_TYPE=Release)")

    ports = api.Ports(args.ports)
    db, stop_db, _ = api.db_settings(ports, args.db_cpus)
    admin = pymysql.connect(autocommit=True, **db)
    database = f"opsdesk_attack_{secrets.token_hex(6)}"
    workdir = pathlib.Path(tempfile.mkdtemp(prefix="opsdesk-bench-attack-"))
    proc = None
    ok = True
    try:
        admin.cursor().execute(f"CREATE DATABASE `{database}` CHARACTER SET utf8mb4")
        server_port = ports.take()
        proc, server_cmd = api.start_server(args, workdir, db, database, server_port)
        conn = pymysql.connect(autocommit=True, database=database, **db)
        user_id, _ = api.add_user(conn, "bench", "bench-pw")
        args.token = api.add_session(conn, user_id)
        print(f"opsdesk-server WebSocket memory attack ({args.bin})")
        print(f"  server: {api.show(server_cmd)}  (pid {proc.pid}); attackers: {args.attack_procs} processes on "
              f"CPUs {args.load_cpus}")

        with Probe(server_port, args.probe_path, args.token, args.probe_connections, args.probe_delay) as warm:
            time.sleep(1.0)
        with Probe(server_port, args.probe_path, args.token, args.probe_connections, args.probe_delay) as idle:
            time.sleep(args.idle_seconds)
        idle_p99 = idle.p99()
        print(f"  idle: RSS {rss_mib(proc.pid):.0f} MiB; probe GET {args.probe_path} p99 {idle_p99:.2f} ms "
              f"({len(idle.latencies)} requests, {idle.failures + warm.failures} failed)")

        for name in args.scenarios.split(","):
            if name == "unknown":
                auths = [secrets.token_hex(18) for _ in range(args.sockets)]
            elif name == "session":
                auths = [api.add_session(conn, user_id) for _ in range(args.sockets)]
            else:
                sys.exit(f"unknown scenario {name!r}")
            ok &= run_scenario(args, name, server_port, proc.pid, auths, idle_p99)
            time.sleep(6.0)  # the server drops what is left of the scenario before the next one
    finally:
        if proc is not None:
            proc.terminate()
            try:
                proc.wait(10)
            except Exception:
                proc.kill()
        admin.cursor().execute(f"DROP DATABASE IF EXISTS `{database}`")
        if stop_db:
            stop_db()
    print("all goals met" if ok else "some goals NOT met")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
