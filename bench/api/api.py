#!/usr/bin/python3
"""HTTP API benchmark of opsdesk-server, with wrk as the load generator.

The server, the load generators (wrk, sysbench) and MariaDB run pinned to three disjoint CPU sets
(taskset), so the figures do not steal cores from each other. Defaults split the machine's CPUs into
about 2/5 for the server, 4/15 for the load and the rest for MariaDB (15 CPUs: 0-5, 6-9, 10-14).

Measurements, each --duration seconds (at most 20):

  reads       GET /v1/lmsc and GET /v1/user/profile with a session token, --connections connections
              (default 64). MariaDB's global Questions and Connections counters are read before and
              after each run: statements per request (the status reads themselves subtracted) must
              equal the statements the route runs, and Connections must not grow (no reconnects per
              request, no reads per row). requests/s x statements per request is the statement rate.
              Also the server's CPU time (/proc/<pid>/stat) and context switches
              (/proc/<pid>/task/*/status) per request.
  baseline    sysbench oltp_point_select on the same MariaDB with as many threads as the server's
              database pool (maxConnections in src/platform/db.hpp): the database's limit for
              single-row primary-key reads. Goal: the statement rate of the read routes >= 80 % of it.
  bcrypt      cost-10 bcrypt verifications in one process per server CPU, pinned to the server's CPUs
              (python's crypt module over libcrypt, the library the server uses): the all-core limit.
  login       POST /v1/user/auth/login with the right password at 2 x server CPUs connections.
              Goal: >= 85 % of the bcrypt limit.
  latency     p99 of GET --probe-path (/v1/user/profile) from a light probe (--probe-connections connections, each waiting
              --probe-delay ms between requests) alone and during the login storm. Goal: during <= 2 x idle
              (bcrypt must never delay the I/O threads).
  busy login  --busy-logins logins one after the other, first on an idle server, then while every server CPU is
              kept busy by a step script that spins (one group task per CPU of the server's affinity mask,
              started with command 1 over /ws; the scripts inherit the server's CPU set). Goal: the slowest
              busy login <= 2 x the median idle login + 100 ms (step scripts run below bcrypt's priority).

    bench/api/api.py [--bin build/release/opsdesk-server] [--duration 10] [--connections 64]
                     [--server-cpus 0-5] [--load-cpus 6-9] [--db-cpus 10-14] [--ports 32000-32499]
                     [--only-reads]   (the reads and sysbench only)

The database: OPSDESK_TEST_DB_HOST/PORT/USER/PASSWORD when set (then MariaDB is not pinned), else a
private MariaDB in .data/bench-api (started by scripts/mariadb.sh on a free port and stopped again).
Needs wrk, sysbench and taskset. Every answer must be a 2xx; a run with other answers is reported as
failed. Not part of the test run.
"""

import argparse
import base64
import hashlib
import http.client
import os
import pathlib
import random
import re
import secrets
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import uuid

import asyncio
import json

import pymysql
import websockets

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
from helpers import env_template_values, bcrypt_hash, new_session_token  # noqa: E402

LOGIN_LUA = """
wrk.method = "POST"
wrk.body = '{"Username":"storm","Password":"%s"}'
wrk.headers["Content-Type"] = "application/json"
"""

PROBE_LUA = """
wrk.headers["X-Authorization"] = "%s"
function delay() return %d end
"""

# One process of the bcrypt limit: verifies the password against a stored cost-10 hash until the time
# is up, prints "count seconds".
BCRYPT_WORKER = """
import sys, time, warnings
warnings.simplefilter("ignore", DeprecationWarning)
import crypt
password, hashed, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
assert crypt.crypt(password, hashed) == hashed
count, start = 0, time.monotonic()
while time.monotonic() - start < seconds:
    crypt.crypt(password, hashed)
    count += 1
print(count, time.monotonic() - start)
"""

# The step script of the busy-CPU login figure: spins until the stop file exists (checked now and then)
# or 120 s have passed; touches a file when it starts.
SPIN_SCRIPT = """
import os, time
folder = %r
open(os.path.join(folder, "started-%%d" %% os.getpid()), "w").close()
end = time.monotonic() + 120
stop = os.path.join(folder, "stop")
n = 0
while True:
    n += 1
    if n %% 200000 == 0 and (os.path.exists(stop) or time.monotonic() > end):
        break
"""

# Statements each route runs. The session is served from the server's memory and read again by primary
# key at most once a second per token (SESSION_REREADS_PER_S), so the route's own reads are what remains.
EXPECTED_STATEMENTS = {
    "/v1/lmsc": 1,          # all log manager connections (an empty table here)
    "/v1/user/profile": 3,  # user by id; sessions of the user; API keys of the user
}
SESSION_REREADS_PER_S = 1  # the bench sends one token


# ------------------------------------------------------------------------------------------ helpers

def cpu_list(text):
    cpus = set()
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        cpus.update(range(int(lo), int(hi or lo) + 1))
    return sorted(cpus)


def cpu_text(cpus):
    return f"{cpus[0]}-{cpus[-1]}" if cpus == list(range(cpus[0], cpus[-1] + 1)) else ",".join(map(str, cpus))


def default_split():
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < 3:
        sys.exit("needs at least 3 CPUs to pin server, load and database apart")
    server = max(1, len(cpus) * 2 // 5)
    load = max(1, len(cpus) * 4 // 15)
    return cpu_text(cpus[:server]), cpu_text(cpus[server:server + load]), cpu_text(cpus[server + load:])


class Ports:
    """Free loopback ports from a range (the usual small race between asking and binding applies)."""

    def __init__(self, text):
        lo, _, hi = text.partition("-")
        self.candidates = list(range(int(lo), int(hi or lo) + 1))
        random.shuffle(self.candidates)

    def take(self):
        while self.candidates:
            port = self.candidates.pop()
            with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
                try:
                    s.bind(("127.0.0.1", port))
                    return port
                except OSError:
                    continue
        sys.exit("no free port left in the range")


def pool_size():
    """The server's database pool size: the default of maxConnections (nothing in src overrides it)."""
    text = (ROOT / "src" / "platform" / "db.hpp").read_text()
    return int(re.search(r"unsigned\s+maxConnections\s*=\s*(\d+)\s*;", text).group(1))


def show(cmd):
    return " ".join(cmd)


class ServerUsage:
    """CPU time and voluntary context switches of every thread of the server process, from /proc."""

    def __init__(self, pid):
        self.pid = pid
        self.tick = os.sysconf("SC_CLK_TCK")

    def read(self):
        """(CPU seconds, voluntary switches, involuntary switches) summed over the process's threads."""
        fields = (pathlib.Path(f"/proc/{self.pid}/stat").read_text().rsplit(")", 1)[1].split())
        cpu = (int(fields[11]) + int(fields[12])) / self.tick  # utime, stime (threads that ended included)
        voluntary = involuntary = 0
        for status in pathlib.Path(f"/proc/{self.pid}/task").glob("*/status"):
            try:
                text = status.read_text()
            except OSError:
                continue
            voluntary += int(re.search(r"^voluntary_ctxt_switches:\s+(\d+)", text, re.M).group(1))
            involuntary += int(re.search(r"^nonvoluntary_ctxt_switches:\s+(\d+)", text, re.M).group(1))
        return cpu, voluntary, involuntary

    @staticmethod
    def delta(before, after):
        return tuple(a - b for a, b in zip(after, before))


# ------------------------------------------------------------------------------------------ database

def private_mariadb(ports, db_cpus):
    """Starts .data/bench-api when needed, pins it; returns (connection settings, a stop function or None)."""
    ctl = ["bash", str(ROOT / "scripts" / "mariadb.sh")]
    data = ROOT / ".data" / "bench-api"
    running = subprocess.run(ctl + ["status", str(data)], capture_output=True).returncode == 0
    if not running:
        subprocess.run(ctl + ["start", str(data), str(ports.take())], check=True, stdout=subprocess.DEVNULL)
    pid = (data / "mariadbd.pid").read_text().strip()
    # -a: every thread that exists now; threads started later inherit the affinity of their creator.
    subprocess.run(["taskset", "-a", "-c", "-p", db_cpus, pid], check=True, stdout=subprocess.DEVNULL)
    out = subprocess.run(ctl + ["env", str(data)], check=True, capture_output=True, text=True).stdout
    env = dict(line.removeprefix("export ").split("=", 1) for line in out.splitlines())
    settings = {"host": env["MARIADB_HOSTNAME"], "port": int(env["MARIADB_PORT"]),
                "user": env["MARIADB_USERNAME"], "password": env["MARIADB_PASSWORD"]}
    return settings, (lambda: subprocess.run(ctl + ["stop", str(data)], check=True)) if not running else None, pid


def db_settings(ports, db_cpus):
    keys = ["OPSDESK_TEST_DB_HOST", "OPSDESK_TEST_DB_PORT", "OPSDESK_TEST_DB_USER", "OPSDESK_TEST_DB_PASSWORD"]
    if all(k in os.environ for k in keys):
        host, port, user, password = (os.environ[k] for k in keys)
        return {"host": host, "port": int(port), "user": user, "password": password}, None, None
    return private_mariadb(ports, db_cpus)


class Counters:
    """MariaDB's global Questions and Connections, read on one connection kept open for the whole run."""

    def __init__(self, db):
        self.conn = pymysql.connect(autocommit=True, **db)
        first, second = self.read(), self.read()
        self.own = second[0] - first[0]  # statements one read adds to Questions (itself)

    def read(self):
        cur = self.conn.cursor()
        cur.execute("SHOW GLOBAL STATUS WHERE Variable_name IN ('Questions', 'Connections', 'Com_stmt_prepare')")
        values = {k.lower(): int(v) for k, v in cur.fetchall()}
        return values["questions"], values["connections"], values["com_stmt_prepare"]

    def delta(self, before, after):
        """(statements, new connections, statement prepares); Questions does not count prepares."""
        return after[0] - before[0] - self.own, after[1] - before[1], after[2] - before[2]


# -------------------------------------------------------------------------------------------- server

def start_server(args, workdir, db, database, port):
    values = env_template_values()
    values.update(HOST="127.0.0.1", PORT=str(port), COLORIZED_OUTPUT="false", DEBUG="false",
                  MARIADB_HOSTNAME=db["host"], MARIADB_PORT=str(db["port"]), MARIADB_USERNAME=db["user"],
                  MARIADB_PASSWORD=db["password"], MARIADB_DATABASE_NAME=database,
                  MASTER_ACCOUNT_PASSWORD=secrets.token_urlsafe(12))
    (workdir / ".env").write_text("".join(f"{k}={v}\n" for k, v in values.items()))
    env = {k: v for k, v in os.environ.items() if k not in values and not k.startswith("OPSDESK_")}
    log = open(workdir / "output.log", "wb")
    cmd = ["taskset", "-c", args.server_cpus, args.bin]
    proc = subprocess.Popen(cmd, cwd=workdir, env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
    deadline = time.monotonic() + 60
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return proc, cmd
        except OSError:
            if proc.poll() is not None or time.monotonic() > deadline:
                proc.kill()
                sys.exit("server did not start:\n" + (workdir / "output.log").read_text(errors="replace"))
            time.sleep(0.01)


def add_user(conn, username, password):
    user_id = str(uuid.uuid4())
    hashed = bcrypt_hash(password)
    conn.cursor().execute(
        "INSERT INTO users (id, role_id, avatar, username, email, password, deactivated, updated_at, created_at)"
        " VALUES (%s, '', '', %s, %s, %s, 0, NOW(3), NOW(3))",
        (user_id, username, f"{username}@bench.test", hashed))
    return user_id, hashed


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


def wrk_cmd(args, url, connections, extra, threads=None, duration=None):
    threads = threads or min(len(cpu_list(args.load_cpus)), connections)
    return ["taskset", "-c", args.load_cpus, "wrk", "--latency", "-t", str(threads), "-c", str(connections),
            "-d", f"{duration or args.duration}s", *extra, url]


def wrk_parse(out):
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    requests = int(re.search(r"(\d+) requests in", out).group(1))
    pct = {p: _ms(v) for p, v in re.findall(r"^\s+(50|90|99)%\s+(\S+)", out, re.M)}
    bad = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", out)
    errors = re.search(r"Socket errors: (.*)", out)
    return {"rate": rate, "requests": requests, "pct": pct, "non2xx": int(bad.group(1)) if bad else 0,
            "errors": errors.group(1) if errors else "", "raw": out}


def wrk(cmd):
    return wrk_parse(subprocess.run(cmd, check=True, capture_output=True, text=True).stdout)


def sysbench_point_select(args, db, database, threads):
    common = ["sysbench", "oltp_point_select", "--db-driver=mysql", f"--mysql-host={db['host']}",
              f"--mysql-port={db['port']}", f"--mysql-user={db['user']}", f"--mysql-password={db['password']}",
              f"--mysql-db={database}", "--tables=1", "--table-size=100000"]
    subprocess.run(common + ["prepare"], check=True, capture_output=True)
    run = ["taskset", "-c", args.load_cpus] + common + [f"--threads={threads}", f"--time={args.duration}",
                                                        "--percentile=99", "run"]
    try:
        out = subprocess.run(run, check=True, capture_output=True, text=True).stdout
    finally:
        subprocess.run(common + ["cleanup"], capture_output=True)
    rate = float(re.search(r"queries:\s+\d+\s+\(([\d.]+) per sec", out).group(1))
    p99 = float(re.search(r"99th percentile:\s+([\d.]+)", out).group(1))
    avg = float(re.search(r"avg:\s+([\d.]+)", out).group(1))
    shown = [a if not a.startswith("--mysql-password=") else "--mysql-password=..." for a in run]
    return {"rate": rate, "avg": avg, "p99": p99, "cmd": shown}


def bcrypt_limit(args, password, hashed):
    """Cost-10 verifications per second over one process per server CPU, pinned to the server's CPUs."""
    n = len(cpu_list(args.server_cpus))
    cmd = ["taskset", "-c", args.server_cpus, "/usr/bin/python3", "-c", BCRYPT_WORKER, password, hashed,
           str(args.duration)]
    procs = [subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True) for _ in range(n)]
    rate = 0.0
    for proc in procs:
        count, seconds = proc.communicate()[0].split()
        rate += int(count) / float(seconds)
    return rate, n, f"{n} x " + show(cmd[:5] + ["<worker>", "<password>", "<hash>", cmd[-1]])


def write_spin_group(workdir, spin_folder):
    group = workdir / "groupTasks" / "groups" / "spin"
    group.mkdir(parents=True)
    (group / "step1.py").write_text(SPIN_SCRIPT % str(spin_folder))
    (group / "index.json").write_text(json.dumps({
        "category": "Bench", "name": "Spin", "globalInputs": [],
        "tasks": [{"name": "Spin", "onFinish": "", "undoPossible": False, "repeatPossible": False,
                   "scriptPath": "step1.py", "parameters": []}]}))


def login_times(port, count):
    """Seconds of `count` logins of the storm user, one after the other, each on a new connection."""
    body = json.dumps({"Username": "storm", "Password": base64.b64encode(b"storm-pw").decode()})
    times = []
    for _ in range(count):
        t0 = time.perf_counter()
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        conn.request("POST", "/v1/user/auth/login", body=body, headers={"Content-Type": "application/json"})
        answer = conn.getresponse()
        answer.read()
        conn.close()
        times.append(time.perf_counter() - t0)
        if answer.status != 200:
            sys.exit(f"login answered {answer.status}")
    return times


async def start_spinners(port, token, count):
    async with websockets.connect(f"ws://127.0.0.1:{port}/ws?auth={token}", compression=None,
                                  open_timeout=10, ping_interval=None) as ws:
        for n in range(count):
            await ws.send(json.dumps({"Cmd": 1, "Body": {"category": "Bench", "id": "spin", "groupName": "Spin",
                                                         "description": "bench", "numberOfSteps": 1,
                                                         "rememberId": f"spin{n}"}}))
        await asyncio.sleep(0.5)  # the hub takes the commands in order; closing now would not drop them


def children_niceness(pid):
    """Niceness of the server's child processes (field 19 of /proc/<pid>/stat)."""
    found = []
    for stat in pathlib.Path("/proc").glob("[0-9]*/stat"):
        try:
            fields = stat.read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:  # fields after the name start with the state, then the parent
            found.append(int(fields[16]))
    return found


def busy_login(args, port, conn, spin_folder, server_pid, server_cores):
    """Median idle login, then the logins while one spinning step script per server CPU runs."""
    role = conn.cursor()
    role.execute("SELECT id FROM roles WHERE master = 1 ORDER BY sorting_order LIMIT 1")
    starter, _ = add_user(conn, "spinner", "spinner-pw")
    conn.cursor().execute("UPDATE users SET role_id = %s WHERE id = %s", (role.fetchone()[0], starter))
    token = add_session(conn, starter)
    os.sched_setaffinity(0, cpu_list(args.load_cpus))  # the measuring client stays off the server's CPUs
    login_times(port, 3)  # warm-up
    idle = login_times(port, args.busy_logins)
    asyncio.run(start_spinners(port, token, server_cores))
    deadline = time.monotonic() + 60
    while len(list(spin_folder.glob("started-*"))) < server_cores:
        if time.monotonic() > deadline:
            sys.exit("the spinning step scripts did not start")
        time.sleep(0.05)
    time.sleep(1.0)  # let them settle on the CPUs
    niceness = children_niceness(server_pid)
    busy = login_times(port, args.busy_logins)
    (spin_folder / "stop").touch()
    return idle, busy, niceness


def report_wrk(label, result, connections):
    p = result["pct"]
    print(f"  {label:<30} {result['rate']:9.0f} req/s   p50 {p['50']:7.2f} ms   p90 {p['90']:7.2f} ms   "
          f"p99 {p['99']:7.2f} ms   ({connections} connections)")
    if result["non2xx"] or result["errors"]:
        print(f"    FAILED: {result['non2xx']} answers not 2xx; socket errors: {result['errors'] or 'none'}")
        return False
    return True


def verdict(ok):
    return "met" if ok else "NOT met"


def main():
    server_d, load_d, db_d = default_split()
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin", default=str(ROOT / "build" / "release" / "opsdesk-server"))
    parser.add_argument("--duration", type=int, default=10, help="seconds per load run (at most 20)")
    parser.add_argument("--connections", type=int, default=64)
    parser.add_argument("--server-cpus", default=server_d)
    parser.add_argument("--load-cpus", default=load_d, help="wrk and sysbench")
    parser.add_argument("--db-cpus", default=db_d, help="the private MariaDB")
    parser.add_argument("--ports", default="32000-32499", help="range for the server and the private MariaDB")
    parser.add_argument("--read-paths", default="/v1/lmsc,/v1/user/profile", help="comma-separated, of: "
                        + ", ".join(EXPECTED_STATEMENTS))
    parser.add_argument("--probe-path", default="/v1/user/profile", help="the authenticated GET of the p99 probe")
    parser.add_argument("--probe-connections", type=int, default=4)
    parser.add_argument("--probe-delay", type=int, default=5, help="ms each probe connection waits between requests")
    parser.add_argument("--busy-logins", type=int, default=20, help="logins measured idle and with every CPU busy")
    parser.add_argument("--only-busy-login", action="store_true", help="skip the other measurements")
    parser.add_argument("--only-reads", action="store_true",
                        help="only the read routes and sysbench (no bcrypt, login or busy-login figures)")
    args = parser.parse_args()
    args.duration = min(args.duration, 20)
    args.bin = os.path.abspath(args.bin)
    if not os.access(args.bin, os.X_OK):
        sys.exit(f"{args.bin} not found: build it first (bench/api/run.sh does)")
    for tool in ("wrk", "sysbench", "taskset"):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} not found: apt-get install {tool}")
    sets = [set(cpu_list(s)) for s in (args.server_cpus, args.load_cpus, args.db_cpus)]
    if sets[0] & sets[1] or sets[0] & sets[2] or sets[1] & sets[2]:
        sys.exit("--server-cpus, --load-cpus and --db-cpus must not overlap")
    server_cores = len(sets[0])
    threads = pool_size()

    ports = Ports(args.ports)
    db, stop_db, db_pid = db_settings(ports, args.db_cpus)
    admin = pymysql.connect(autocommit=True, **db)
    suffix = secrets.token_hex(6)
    server_db, sysbench_db = f"opsdesk_api_{suffix}", f"opsdesk_sb_{suffix}"
    workdir = pathlib.Path(tempfile.mkdtemp(prefix="opsdesk-bench-api-"))
    proc = None
    ok = True
    goals = {}
    try:
        for name in (server_db, sysbench_db):
            admin.cursor().execute(f"CREATE DATABASE `{name}` CHARACTER SET utf8mb4")
        spin_folder = workdir / "spin"
        spin_folder.mkdir()
        write_spin_group(workdir, spin_folder)
        proc, server_cmd = start_server(args, workdir, db, server_db, ports.take())
        port = int(re.search(r"^PORT=(\d+)$", (workdir / ".env").read_text(), re.M).group(1))
        conn = pymysql.connect(autocommit=True, database=server_db, **db)
        user_id, _ = add_user(conn, "bench", "bench-pw")
        token = add_session(conn, user_id)
        _, storm_hash = add_user(conn, "storm", "storm-pw")
        base = f"http://127.0.0.1:{port}"
        auth = ["-H", f"X-Authorization: {token}"]
        counters = Counters(db)
        usage = ServerUsage(proc.pid)

        print(f"opsdesk-server HTTP API, {args.duration} s per run ({args.bin})")
        print(f"  pinning: server CPUs {args.server_cpus}, wrk/sysbench CPUs {args.load_cpus}, MariaDB CPUs "
              f"{args.db_cpus if db_pid else '(not pinned: external database)'}")
        print(f"  server:  {show(server_cmd)}")
        if db_pid:
            print(f"  MariaDB: taskset -a -c -p {args.db_cpus} {db_pid}  (scripts/mariadb.sh start .data/bench-api)")

        if not args.only_busy_login:
            # Fill the server's pool and warm caches, so the measured runs open no connection of their own.
            wrk(wrk_cmd(args, base + "/v1/user/profile", args.connections, auth, duration=2))
            time.sleep(0.5)  # the warm-up's requests in flight end before the first count is read

            rates = {}
            for path in args.read_paths.split(","):
                cmd = wrk_cmd(args, base + path, args.connections, auth)
                before = counters.read()
                used_before = usage.read()
                result = wrk(cmd)
                used = ServerUsage.delta(used_before, usage.read())
                time.sleep(0.5)  # requests still in flight when wrk stopped finish their statements
                statements, new_connections, prepares = counters.delta(before, counters.read())
                per_request = statements / result["requests"]
                ok &= report_wrk("GET " + path, result, args.connections)
                expected = EXPECTED_STATEMENTS[path]
                # Requests wrk had sent but not counted when it stopped still ran their statements: at most
                # one per connection. The session's re-reads come on top: one a second, and one more for the
                # warm-up's entry.
                rereads = SESSION_REREADS_PER_S * (args.duration + 2)
                exact = (expected * result["requests"] <= statements
                         <= expected * (result["requests"] + args.connections) + rereads
                         and new_connections == 0)
                rates[path] = result["rate"] * per_request  # what the database answered, not what was hoped
                print(f"    {show(cmd).replace(token, '<token>')}")
                print(f"    {result['requests']} requests, Questions +{statements} -> {per_request:.4f} statements/request "
                      f"(expected {expected} + at most {rereads} session re-reads), Connections +{new_connections}: "
                      f"{verdict(exact)}")
                print(f"    statement rate {rates[path]:.0f} statements/s; Com_stmt_prepare +{prepares} -> "
                      f"{prepares / result['requests']:.4f} prepares/request")
                print(f"    server CPU {used[0] * 1e6 / result['requests']:.1f} us/request, "
                      f"{used[1] / result['requests']:.2f} voluntary + {used[2] / result['requests']:.2f} "
                      f"involuntary context switches/request (all threads, /proc/<pid>/task/*/status)")
                goals[f"{path}: statements/request = {expected}, no new connections"] = exact

            baseline = sysbench_point_select(args, db, sysbench_db, threads)
            print(f"  {'sysbench oltp_point_select':<30} {baseline['rate']:9.0f} q/s     avg {baseline['avg']:7.2f} ms   "
                  f"p99 {baseline['p99']:7.2f} ms   ({threads} threads = server pool size)")
            print(f"    {show(baseline['cmd'])}")
            for path, rate in rates.items():
                share = rate / baseline["rate"]
                goals[f"{path}: statement rate >= 80 % of sysbench"] = share >= 0.80
                print(f"    {path}: {rate:.0f} statements/s = {share * 100:.1f} % of the database limit: "
                      f"{verdict(share >= 0.80)}")

        if not args.only_busy_login and not args.only_reads:
            bcrypt_rate, n, bcrypt_cmd = bcrypt_limit(args, "storm-pw", storm_hash)
            print(f"  {'bcrypt cost 10, all cores':<30} {bcrypt_rate:9.1f} verifications/s ({n} processes on CPUs "
                  f"{args.server_cpus})")
            print(f"    {bcrypt_cmd}")

            probe_lua = workdir / "probe.lua"
            probe_lua.write_text(PROBE_LUA % (token, args.probe_delay))
            probe_cmd = wrk_cmd(args, base + args.probe_path, args.probe_connections, ["-s", str(probe_lua)], threads=1)
            idle = wrk(probe_cmd)
            ok &= report_wrk(f"GET {args.probe_path} probe, idle", idle, args.probe_connections)
            print(f"    {show(probe_cmd)}  (probe.lua: X-Authorization, delay() {args.probe_delay} ms)")

            login_lua = workdir / "login.lua"
            login_lua.write_text(LOGIN_LUA % base64.b64encode(b"storm-pw").decode())
            storm_connections = 2 * server_cores
            login_cmd = wrk_cmd(args, base + "/v1/user/auth/login", storm_connections, ["-s", str(login_lua)])
            storm = subprocess.Popen(login_cmd, stdout=subprocess.PIPE, text=True)
            time.sleep(0.2)
            during = wrk(wrk_cmd(args, base + args.probe_path, args.probe_connections, ["-s", str(probe_lua)], threads=1,
                                 duration=max(1, args.duration - 1)))
            login = wrk_parse(storm.communicate()[0])
            if storm.returncode:
                sys.exit("wrk of the login storm failed")
            ok &= report_wrk("POST /v1/user/auth/login", login, storm_connections)
            print(f"    {show(login_cmd)}  (login.lua: storm / storm-pw)")
            ok &= report_wrk(f"GET {args.probe_path} probe, storm", during, args.probe_connections)
            share = login["rate"] / bcrypt_rate
            goals["login storm >= 85 % of the bcrypt limit"] = share >= 0.85
            print(f"    logins {share * 100:.1f} % of the bcrypt limit: {verdict(share >= 0.85)}")
            ratio = during["pct"]["99"] / idle["pct"]["99"]
            goals["probe p99 during the storm <= 2 x idle"] = ratio <= 2.0
            print(f"    probe p99 {during['pct']['99']:.2f} ms during vs {idle['pct']['99']:.2f} ms idle = "
                  f"{ratio:.2f} x: {verdict(ratio <= 2.0)}")
            sessions = conn.cursor()
            sessions.execute("SELECT COUNT(*) FROM user_sessions")
            print(f"  sessions stored by the login storm: {sessions.fetchone()[0] - 1}")

        if not args.only_reads:
            idle_logins, busy_logins, niceness = busy_login(args, port, conn, spin_folder, proc.pid, server_cores)
            idle_ms = statistics.median(idle_logins) * 1e3
            busy_ms = sorted(t * 1e3 for t in busy_logins)
            limit = 2 * idle_ms + 100
            print(f"  {'login, one at a time, idle':<30} median {idle_ms:7.1f} ms   max {max(idle_logins) * 1e3:7.1f} ms   "
                  f"({args.busy_logins} logins)")
            print(f"  {'login, every CPU busy':<30} median {statistics.median(busy_ms):7.1f} ms   "
                  f"p90 {busy_ms[int(len(busy_ms) * 0.9) - 1]:7.1f} ms   max {busy_ms[-1]:7.1f} ms   "
                  f"({server_cores} spinning step scripts, niceness {sorted(set(niceness))})")
            goals["busy login: slowest <= 2 x idle median + 100 ms"] = busy_ms[-1] <= limit
            print(f"    slowest busy login {busy_ms[-1]:.1f} ms vs 2 x {idle_ms:.1f} + 100 = {limit:.1f} ms: "
                  f"{verdict(busy_ms[-1] <= limit)}")
        conn.close()
        counters.conn.close()

        print("goals:")
        for name, met in goals.items():
            print(f"  {verdict(met):<8} {name}")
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
