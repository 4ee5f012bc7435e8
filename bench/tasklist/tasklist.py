#!/usr/bin/python3
"""Task list benchmark of opsdesk-server: the cost of the group task list and of a task start as the
number of stored tasks grows.

For each size (--sizes, default 0,10000,100000,1000000 stored tasks, all of one category) the rows are
bulk-inserted with SQL while the server is stopped (INSERT ... SELECT from MariaDB's sequence engine,
100,000 rows a statement), then the server is started (the time until its port accepts is reported)
and measured:

  page 1      GET /v1/grouptasks/Bench?page=1 on one keep-alive connection: median over --requests
  last page   the same for the page holding the oldest task
  task start  command 1 -> message 3 (the started task, with the page count) on the category's topic;
              each start waits for its one-step task to end before the next, so the server is idle when
              command 1 arrives; median over --starts

Each --bin (give it more than once to compare builds side by side) gets its own database, grown
through the same sizes. A measurement stops early after --budget seconds (at least 3 samples), so
that a slow build does not take hours.

    bench/tasklist/tasklist.py --db-port P --db-user U --db-password W [--bin A --bin B]
                               [--sizes 0,10000,100000,1000000] [--requests 30] [--starts 15]

Not part of the test run.
"""

import argparse
import asyncio
import http.client
import json
import os
import pathlib
import secrets
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import uuid

import websockets

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
from helpers import env_template_values, bcrypt_hash, db_session, free_port  # noqa: E402
sys.path.insert(0, str(ROOT / "bench"))
from common import Db  # noqa: E402

CATEGORY = "Bench"
GROUP_ID = "one-step"
PAGE_SIZE = 5  # tasks per page of the list
SEED_CHUNK = 100_000


def write_group(groups):
    folder = groups / GROUP_ID
    folder.mkdir(parents=True)
    (folder / "step1.py").write_text("pass\n")
    (folder / "index.json").write_text(json.dumps({
        "category": CATEGORY, "name": "One step", "globalInputs": [],
        "tasks": [{"name": "Step 1", "onFinish": "", "undoPossible": False, "repeatPossible": False,
                   "scriptPath": "step1.py", "parameters": []}]}))


class Server:
    def __init__(self, binary, workdir, port, db, db_args):
        self.binary, self.workdir, self.port, self.db = binary, workdir, port, db
        values = env_template_values()
        values.update(HOST="127.0.0.1", PORT=str(port), COLORIZED_OUTPUT="false", DEBUG="false",
                      MARIADB_HOSTNAME="127.0.0.1", MARIADB_PORT=str(db_args.db_port),
                      MARIADB_USERNAME=db_args.db_user, MARIADB_PASSWORD=db_args.db_password,
                      MARIADB_DATABASE_NAME=db.name, MASTER_ACCOUNT_PASSWORD=secrets.token_urlsafe(12))
        (workdir / ".env").write_text("".join(f"{k}={v}\n" for k, v in values.items()))
        self.env = {k: v for k, v in os.environ.items() if k not in values and not k.startswith("OPSDESK_")}
        # Steps run as "python3" from PATH: the system's, not a version manager's shim.
        shim = workdir / "python-bin"
        shim.mkdir(exist_ok=True)
        if not (shim / "python3").exists():
            (shim / "python3").symlink_to("/usr/bin/python3")
        self.env["PATH"] = f"{shim}{os.pathsep}{self.env.get('PATH', '')}"
        self.proc = None

    def start(self):
        """Starts the server; returns the seconds until its port accepted."""
        err = open(self.workdir / "stderr.log", "ab")
        t0 = time.perf_counter()
        self.proc = subprocess.Popen([self.binary], cwd=self.workdir, env=self.env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=err, start_new_session=True)
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return time.perf_counter() - t0
            except OSError:
                if self.proc.poll() is not None or time.perf_counter() - t0 > 300:
                    self.stop()
                    sys.exit("server did not start:\n" + (self.workdir / "stderr.log").read_text(errors="replace"))
                time.sleep(0.005)

    def stop(self):
        if self.proc is None:
            return
        self.proc.terminate()
        try:
            self.proc.wait(20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        try:
            os.killpg(self.proc.pid, 9)
        except ProcessLookupError:
            pass
        self.proc = None


def add_master_user(db):
    role = db.query("SELECT id FROM roles WHERE master = 1 ORDER BY sorting_order LIMIT 1")[0]["id"]
    user_id = str(uuid.uuid4())
    db.execute("INSERT INTO users (id, role_id, avatar, username, email, password, deactivated, updated_at,"
               " created_at) VALUES (%s, %s, '', %s, %s, %s, 0, NOW(3), NOW(3))",
               (user_id, role, "tl" + user_id[:8], user_id[:8] + "@bench.test", bcrypt_hash("bench-pw")))
    return user_id, db_session(db, user_id, user_agent="bench")


def seed(db, user_id, have, want):
    """Grows the category from `have` to `want` stored tasks, finished ones, one second apart."""
    for first in range(have + 1, want + 1, SEED_CHUNK):
        last = min(want, first + SEED_CHUNK - 1)
        db.execute(
            "INSERT INTO group_tasks (id, creator_user_id, category, group_id, group_name, description,"
            " current_tasks_step, number_of_steps, status, global_inputs, started_at, ended_at)"
            f" SELECT UUID(), %s, %s, %s, 'One step', CONCAT('seeded ', seq), 1, 1, 1, 'null',"
            f" TIMESTAMP('2020-01-01') + INTERVAL seq SECOND, TIMESTAMP('2020-01-01') + INTERVAL seq SECOND"
            f" FROM seq_{first}_to_{last}", (user_id, CATEGORY, GROUP_ID))


def timed(budget, count, once):
    """Runs `once` up to `count` times (at least 3, fewer when `budget` seconds are spent); ms each."""
    samples, t_end = [], time.perf_counter() + budget
    while len(samples) < count and (len(samples) < 3 or time.perf_counter() < t_end):
        t0 = time.perf_counter()
        once()
        samples.append((time.perf_counter() - t0) * 1e3)
    return samples


def measure_pages(port, token, stored, args):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    headers = {"X-Authorization": token}
    expect_pages = (stored + PAGE_SIZE - 1) // PAGE_SIZE

    def get(page):
        conn.request("GET", f"/v1/grouptasks/{CATEGORY}?page={page}", headers=headers)
        res = conn.getresponse()
        body = res.read()
        if res.status != 200:
            sys.exit(f"page {page}: {res.status} {body[:200]!r}")
        answer = json.loads(body)
        if answer["TotalPages"] != expect_pages:
            sys.exit(f"page {page}: TotalPages {answer['TotalPages']}, expected {expect_pages}")
        return answer

    last = max(1, expect_pages)
    get(1), get(last)  # warm-up
    oldest = get(last)["GroupTasks"] or []
    if stored and oldest and oldest[-1]["Description"] != "seeded 1":
        sys.exit(f"the last page ends with {oldest[-1]['Description']!r}, not the oldest task")
    # Alternated, so that the database's background work after the seeding weighs on both alike.
    first, final, t_end = [], [], time.perf_counter() + 2 * args.budget
    while len(first) < args.requests and (len(first) < 3 or time.perf_counter() < t_end):
        first += timed(0, 1, lambda: get(1))
        final += timed(0, 1, lambda: get(last))
    conn.close()
    return first, final


async def measure_starts(port, token, args):
    async with websockets.connect(f"ws://127.0.0.1:{port}/ws?auth={token}", compression=None, max_size=None,
                                  open_timeout=10, ping_interval=None) as ws:
        await ws.send(json.dumps({"Cmd": 23, "Body": {"topic": "/group-tasks/" + CATEGORY}}))
        samples, t_end = [], time.perf_counter() + args.budget
        n = 0
        while n < args.starts + 1 and (n < 4 or time.perf_counter() < t_end):
            remember = str(uuid.uuid4())
            t0 = time.perf_counter()
            await ws.send(json.dumps({"Cmd": 1, "Body": {"category": CATEGORY, "id": GROUP_ID,
                                                         "groupName": "One step", "description": "bench",
                                                         "numberOfSteps": 1, "rememberId": remember}}))
            task_id = None
            while True:
                m = json.loads(await asyncio.wait_for(ws.recv(), 600))
                if task_id is None and m["Cmd"] == 3 and m["Body"]["GroupTask"]["RememberId"] == remember:
                    if n > 0:  # the first start warms up
                        samples.append((time.perf_counter() - t0) * 1e3)
                    task_id = m["Body"]["GroupTask"]["Id"]
                elif task_id and m["Cmd"] == 6 and m["Body"].get("Id") == task_id and m["Body"]["Status"] != 2:
                    break
            n += 1
        return samples


def run_binary(binary, label, db, args, results):
    db.recreate()
    workdir = pathlib.Path(tempfile.mkdtemp(prefix="bench-tl-"))
    write_group(workdir / "groupTasks" / "groups")
    server = Server(binary, workdir, free_port(), db, args)
    try:
        server.start()  # creates the schema and the first account
        user_id, token = add_master_user(db)
        have = 0
        for size in args.sizes:
            server.stop()
            t0 = time.perf_counter()
            seed(db, user_id, have, size)
            seeded_s = time.perf_counter() - t0
            have = size
            stored = db.query("SELECT COUNT(*) AS n FROM group_tasks")[0]["n"]
            started_s = server.start()
            first, final = measure_pages(server.port, token, stored, args)
            starts = asyncio.run(measure_starts(server.port, token, args))
            results.append({"bin": label, "size": size, "stored": stored, "startup_ms": started_s * 1e3,
                            "page1": first, "last": final, "start": starts})
            print(f"  {label:<10} {size:>9,} tasks (seeded in {seeded_s:5.1f} s): start-up {started_s * 1e3:7.1f} ms"
                  f"   page 1 {statistics.median(first):8.2f} ms   last page {statistics.median(final):8.2f} ms"
                  f"   task start {statistics.median(starts):8.2f} ms", flush=True)
    finally:
        server.stop()
        if args.keep:
            print(f"  kept {workdir}")
        else:
            shutil.rmtree(workdir, ignore_errors=True)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--bin", action="append", help="server binary; repeat to compare (default: build/release)")
    p.add_argument("--db-port", type=int, required=True)
    p.add_argument("--db-user", required=True)
    p.add_argument("--db-password", required=True)
    p.add_argument("--sizes", default="0,10000,100000,1000000")
    p.add_argument("--requests", type=int, default=30, help="samples per page figure")
    p.add_argument("--starts", type=int, default=15, help="samples of the task start")
    p.add_argument("--budget", type=float, default=20, help="seconds one figure may take before it stops early")
    p.add_argument("--keep", action="store_true", help="keep the server folders and databases")
    args = p.parse_args()
    args.sizes = sorted(int(s) for s in args.sizes.split(","))
    bins = [str(pathlib.Path(b).resolve()) for b in (args.bin or [ROOT / "build/release/opsdesk-server"])]
    labels = [f"bin{i + 1}" for i in range(len(bins))]
    for label, binary in zip(labels, bins):
        print(f"{label}: {binary}")

    results = []
    for i, (label, binary) in enumerate(zip(labels, bins)):
        db = Db(args, f"opsdesk_benchtl_{i + 1}")
        try:
            run_binary(binary, label, db, args, results)
        finally:
            if not args.keep:
                db.drop()

    print("\nmedians in ms (tasks stored in the one category; task start = command 1 -> message 3)")
    print(f"  {'tasks':>9}  " + "  ".join(f"{label + ' ' + what:>18}" for label in labels
                                        for what in ("page 1", "last page", "start", "start-up")))
    for size in args.sizes:
        cells = []
        for label in labels:
            r = next(r for r in results if r["bin"] == label and r["size"] == size)
            cells += [statistics.median(r["page1"]), statistics.median(r["last"]), statistics.median(r["start"]),
                      r["startup_ms"]]
        print(f"  {size:>9,}  " + "  ".join(f"{c:>18.2f}" for c in cells))
    for label in labels:
        rows = {r["size"]: r for r in results if r["bin"] == label}
        if 0 in rows and 1_000_000 in rows:
            empty, big = rows[0], rows[1_000_000]
            print(f"  {label}: page 1 at 1,000,000 / empty = "
                  f"{statistics.median(big['page1']) / statistics.median(empty['page1']):.2f} x (goal <= 2); "
                  f"task start = {statistics.median(big['start']) / statistics.median(empty['start']):.2f} x (goal <= 2)")
        if 100_000 in rows:
            r = rows[100_000]
            print(f"  {label}: last page / page 1 at 100,000 = "
                  f"{statistics.median(r['last']) / statistics.median(r['page1']):.2f} x (goal <= 10)")


if __name__ == "__main__":
    main()
