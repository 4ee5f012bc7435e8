#!/usr/bin/python3
"""Start-up benchmark of opsdesk-server: time from process start until its port accepts a TCP
connection, and its resident memory (VmRSS) at that moment, as medians over N runs.

Cases: an empty database (tables are created, the first account is hashed and stored), a database
whose schema and first account already exist, and that database with a groups folder of 100 and of
1,000 categories (one group each, two steps; --categories), which the server loads before it listens.

    bench/startup/startup.py [--bin build/release/opsdesk-server] [--runs 10] [--categories 100,1000]

The binary's path may be relative to the current folder: it is made absolute before the server is
started in a temporary folder of its own.

The database: OPSDESK_TEST_DB_HOST/PORT/USER/PASSWORD when set, else a private MariaDB in .data/bench
(started by scripts/mariadb.sh on a free port and stopped again). Not part of the test run.
"""

import argparse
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

import pymysql

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
from helpers import env_template_values, free_port  # noqa: E402


def private_mariadb():
    """Starts .data/bench when needed; returns (connection settings, whether we started it)."""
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
    keys = ["OPSDESK_TEST_DB_HOST", "OPSDESK_TEST_DB_PORT", "OPSDESK_TEST_DB_USER",
            "OPSDESK_TEST_DB_PASSWORD"]
    if all(k in os.environ for k in keys):
        host, port, user, password = (os.environ[k] for k in keys)
        return {"host": host, "port": int(port), "user": user, "password": password}, None
    return private_mariadb()


def write_groups(folder, categories):
    """One group per category, two trivial steps each."""
    for i in range(categories):
        group = folder / f"group-{i:04}"
        group.mkdir(parents=True)
        (group / "step.py").write_text("print('ok')\n")
        step = {"name": "Step", "onFinish": "", "undoPossible": False, "repeatPossible": False,
                "scriptPath": "step.py", "parameters": []}
        (group / "index.json").write_text(json.dumps({
            "category": f"Category {i:04}", "name": f"Group {i:04}", "globalInputs": [],
            "tasks": [step, dict(step, name="Step 2")]}))


def write_env(workdir, db, database, port, groups=None):
    values = env_template_values()
    values.update(HOST="127.0.0.1", PORT=str(port), COLORIZED_OUTPUT="false", DEBUG="false",
                  MARIADB_HOSTNAME=db["host"], MARIADB_PORT=str(db["port"]),
                  MARIADB_USERNAME=db["user"], MARIADB_PASSWORD=db["password"],
                  MARIADB_DATABASE_NAME=database, MASTER_ACCOUNT_PASSWORD=secrets.token_urlsafe(12))
    if groups is not None:
        values["FOLDER_GROUPTASKS_GROUPS"] = str(groups) + "/"
    (workdir / ".env").write_text("".join(f"{k}={v}\n" for k, v in values.items()))
    return set(values)


def vm_rss_kib(pid):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def one_start(binary, db, database, groups=None):
    """Returns (seconds until the port accepted, VmRSS in KiB then)."""
    workdir = pathlib.Path(tempfile.mkdtemp(prefix="opsdesk-bench-"))
    try:
        port = free_port()
        keys = write_env(workdir, db, database, port, groups)
        env = {k: v for k, v in os.environ.items() if k not in keys and not k.startswith("OPSDESK_")}
        with open(workdir / "output.log", "wb") as log:
            start = time.perf_counter()
            proc = subprocess.Popen([binary], cwd=workdir, env=env, stdin=subprocess.DEVNULL,
                                    stdout=log, stderr=log)
            try:
                while True:
                    try:
                        socket.create_connection(("127.0.0.1", port), timeout=1).close()
                        break
                    except OSError:
                        if proc.poll() is not None:
                            sys.exit(f"server ended with {proc.returncode}:\n"
                                     + (workdir / "output.log").read_text(errors="replace"))
                        if time.perf_counter() - start > 60:
                            sys.exit("server did not listen within 60 s")
                        time.sleep(0.001)
                elapsed = time.perf_counter() - start
                return elapsed, vm_rss_kib(proc.pid)
            finally:
                proc.kill()
                proc.wait()
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


def report(label, samples):
    times = [t * 1000 for t, _ in samples]
    rss = [r / 1024 for _, r in samples]
    print(f"  {label:<16} start-up median {statistics.median(times):7.1f} ms "
          f"(min {min(times):.1f}, max {max(times):.1f})   "
          f"VmRSS median {statistics.median(rss):6.1f} MiB (max {max(rss):.1f})")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin", default=str(ROOT / "build" / "release" / "opsdesk-server"))
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--categories", default="100,1000", help="comma-separated category counts; '' for none")
    args = parser.parse_args()
    args.bin = str(pathlib.Path(args.bin).resolve())
    if not os.access(args.bin, os.X_OK):
        sys.exit(f"{args.bin} not found: build it first (bench/startup/run.sh does)")
    category_counts = [int(c) for c in args.categories.split(",") if c.strip()]
    groups_root = pathlib.Path(tempfile.mkdtemp(prefix="opsdesk-bench-groups-"))

    db, stop_db = db_settings()
    admin = pymysql.connect(autocommit=True, **db)
    created = []

    def new_database():
        name = "opsdesk_b_" + secrets.token_hex(6)
        admin.cursor().execute(f"CREATE DATABASE `{name}` CHARACTER SET utf8mb4")
        created.append(name)
        return name

    try:
        cold = [one_start(args.bin, db, new_database()) for _ in range(args.runs)]
        warm_db = new_database()
        one_start(args.bin, db, warm_db)  # creates the schema and the first account
        warm = [one_start(args.bin, db, warm_db) for _ in range(args.runs)]
        with_groups = []
        for count in category_counts:
            groups = groups_root / str(count)
            write_groups(groups, count)
            name = new_database()
            one_start(args.bin, db, name, groups)  # the schema, the first account, the categories' rows
            with_groups.append((count, [one_start(args.bin, db, name, groups) for _ in range(args.runs)]))
    finally:
        shutil.rmtree(groups_root, ignore_errors=True)
        for name in created:
            admin.cursor().execute(f"DROP DATABASE IF EXISTS `{name}`")
        admin.close()
        if stop_db:
            stop_db()

    print(f"opsdesk-server start-up, {args.runs} runs each ({args.bin})")
    report("empty database", cold)
    report("existing schema", warm)
    for count, samples in with_groups:
        report(f"{count} categories", samples)


if __name__ == "__main__":
    main()
