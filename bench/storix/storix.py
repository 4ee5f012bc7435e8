#!/usr/bin/python3
"""What a bad inventory service costs the rest of opsdesk-server.

The server runs pinned to --cpus (default 3 CPUs, so 12 HTTP workers), against the fake inventory
service of the end-to-end tests. Two scenes, each with --requests (default 30) concurrent
unauthenticated GET /v1/equipment/thumbnail/:id of different stock items:

  hung   the service accepts and never answers. While the thumbnails wait, GET /v1/user (a session
         token) and a login are timed one after the other, --probes times. Reported: their p50/max,
         and how the thumbnails were answered (status, time). Goal: GET /v1/user max < 100 ms.
  huge   every stock item names a picture of --picture-mib MiB. The server's VmRSS (from /proc) is
         sampled every 10 ms from before the burst until every thumbnail has been answered (clients
         read promptly). Reported: RSS before, peak and after, the answers by status. Goal: peak RSS
         growth < 64 MiB (the bytes in flight) + 2 x the largest answer + 32 MiB.

    bench/storix/storix.py [--bin build/release/opsdesk-server] [--cpus 0-2] [--requests 30]
                           [--probes 20] [--picture-mib 15] [--ports 32500-32999]

The database: OPSDESK_TEST_DB_* when set, else the private MariaDB of bench/api (.data/bench-api).
Not part of the test run.
"""

import argparse
import base64
import os
import pathlib
import re
import secrets
import shutil
import sys
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pymysql
import requests

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
sys.path.insert(0, str(ROOT / "bench" / "api"))
from api import Ports, add_session, add_user, db_settings, start_server  # noqa: E402
from fake_inventory import FakeInventory  # noqa: E402

PASSWORD_B64 = base64.b64encode(b"bench-pw").decode()


def rss_kib(pid):
    text = pathlib.Path(f"/proc/{pid}/status").read_text()
    return int(re.search(r"^VmRSS:\s+(\d+) kB", text, re.M).group(1))


def timed(call):
    started = time.monotonic()
    r = call()
    return r, time.monotonic() - started


def burst(base, count, first_id):
    pool = ThreadPoolExecutor(count)
    futures = [pool.submit(timed, lambda i=i: requests.get(f"{base}/v1/equipment/thumbnail/{first_id + i}",
                                                             timeout=60)) for i in range(count)]
    return pool, futures


def summary(results):
    by_status = {}
    for r, took in results:
        by_status.setdefault(r.status_code, []).append(took)
    return ", ".join(f"{n} x {status} ({min(t):.2f}-{max(t):.2f} s)"
                     for status, t in sorted(by_status.items()) for n in [len(t)])


def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p))]


def scene_hung(args, base, inv, token):
    inv.never_answer()
    pool, futures = burst(base, args.requests, 1000)
    time.sleep(0.2)  # the burst has arrived
    user, login = [], []
    for _ in range(args.probes):
        r, took = timed(lambda: requests.get(f"{base}/v1/user", headers={"X-Authorization": token}, timeout=60))
        assert r.status_code == 200, r.status_code
        user.append(took)
        r, took = timed(lambda: requests.post(f"{base}/v1/user/auth/login", timeout=60,
                                              json={"Username": "bench", "Password": PASSWORD_B64}))
        assert r.status_code == 200, r.status_code
        login.append(took)
    # The service returns only when the probes are done, so that requests still held end too.
    time.sleep(max(0.0, 1.5 - sum(user) - sum(login)))
    answered_while_hung = [f.result() for f in futures if f.done()]
    inv.answer(None)
    results = [f.result() for f in futures]
    pool.shutdown()
    print(f"  hung: GET /v1/user p50 {pct(user, 0.5) * 1e3:.1f} ms, max {max(user) * 1e3:.1f} ms; "
          f"login p50 {pct(login, 0.5) * 1e3:.1f} ms, max {max(login) * 1e3:.1f} ms ({args.probes} each)")
    print(f"        thumbnails answered while the service hung: {summary(answered_while_hung) or 'none'}")
    print(f"        all thumbnails: {summary(results)}; requests the service got: {len(inv.requests)}")
    return max(user) < 0.1


def scene_huge(args, base, inv, pid):
    size = args.picture_mib << 20
    inv.files["/media/big.png"] = b"p" * size
    for i in range(args.requests):
        inv.items[str(5000 + i)] = {"pk": 5000 + i, "part_detail": {"thumbnail": "media/big.png"}}
    before = rss_kib(pid)
    peak = [before]
    done = threading.Event()

    def sample():
        while not done.is_set():
            peak[0] = max(peak[0], rss_kib(pid))
            time.sleep(0.01)

    sampler = threading.Thread(target=sample)
    sampler.start()
    pool, futures = burst(base, args.requests, 5000)
    results = [f.result() for f in futures]
    done.set()
    sampler.join()
    pool.shutdown()
    time.sleep(0.5)
    after = rss_kib(pid)
    growth = (peak[0] - before) / 1024
    print(f"  huge: {args.requests} pictures of {args.picture_mib} MiB: RSS before {before / 1024:.0f} MiB, "
          f"peak {peak[0] / 1024:.0f} MiB (+{growth:.0f}), after {after / 1024:.0f} MiB")
    print(f"        answers: {summary(results)}")
    return growth < 64 + 2 * args.picture_mib + 32


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin", default=str(ROOT / "build" / "release" / "opsdesk-server"))
    parser.add_argument("--cpus", default="0-2", help="the server's CPUs (workers: 4 per CPU, at least 8)")
    parser.add_argument("--requests", type=int, default=30)
    parser.add_argument("--probes", type=int, default=20)
    parser.add_argument("--picture-mib", type=int, default=15)
    parser.add_argument("--ports", default="32500-32999")
    args = parser.parse_args()
    args.bin = os.path.abspath(args.bin)
    # start_server of bench/api pins with these.
    args.server_cpus = args.cpus

    ports = Ports(args.ports)
    db, stop_db, _ = db_settings(ports, os.environ.get("BENCH_DB_CPUS", "10-14"))
    admin = pymysql.connect(autocommit=True, **db)
    name = f"opsdesk_storix_{secrets.token_hex(6)}"
    workdir = pathlib.Path(tempfile.mkdtemp(prefix="opsdesk-bench-storix-"))
    inv = FakeInventory()
    os.environ.update(inv.env())
    proc = None
    try:
        admin.cursor().execute(f"CREATE DATABASE `{name}` CHARACTER SET utf8mb4")
        proc, cmd = start_server(args, workdir, db, name, ports.take())
        port = int(re.search(r"^PORT=(\d+)$", (workdir / ".env").read_text(), re.M).group(1))
        conn = pymysql.connect(autocommit=True, database=name, **db)
        user_id, _ = add_user(conn, "bench", "bench-pw")
        token = add_session(conn, user_id)
        base = f"http://127.0.0.1:{port}"
        print(f"opsdesk-server and a bad inventory service ({args.bin})")
        print(f"  server: {' '.join(cmd)}")
        goals = {"GET /v1/user max < 100 ms while the service hangs": scene_hung(args, base, inv, token),
                 "RSS growth bounded under huge answers": scene_huge(args, base, inv, proc.pid)}
        print("goals:")
        for goal, met in goals.items():
            print(f"  {'met' if met else 'NOT met':<8} {goal}")
    finally:
        if proc is not None:
            proc.kill()
            proc.wait()
        inv.close()
        admin.cursor().execute(f"DROP DATABASE IF EXISTS `{name}`")
        admin.close()
        shutil.rmtree(workdir, ignore_errors=True)
        if stop_db:
            stop_db()


if __name__ == "__main__":
    main()
