#!/usr/bin/python3
"""Group task benchmark of opsdesk-server: the server's own cost per step, and many tasks at once.

  overhead    --rounds tasks of a group of --steps trivial steps ("pass"), one after the other on an
              otherwise idle server. Per task: time from sending command 1 to the last step's message 5
              with status 1, divided by the number of steps, less the median time of a bare
              `python3 -c pass` measured right around that task (--bare-runs before and after). Also the
              distribution over all steps of the gap between consecutive "step finished" messages, of
              the part the server spends before the child (4 -> 5) and of the time between steps
              (5 -> next 4), from client receive times, and of EndedAt - StartedAt of message 5. The
              step script prints time.time() as its last act, so the time from the child's last line
              to message 5 (python's own exit, the reap, the row update) can be read from the log.
  concurrent  --tasks tasks started at once (back-to-back command 1 on one socket). Every task must end
              in status 1 with exactly the messages 3, 4, 5 and 6 of a successful run in order, on every
              observer socket, and 10 finished step rows in the database.
  output      --loud-tasks tasks at once whose one step prints --loud-mib MiB; the server's VmRSS is sampled
              every 20 ms. Goal: peak growth over the RSS before them < 2 MiB per running step.
  live        one step printing --flood-mib MiB as fast as it can, watched on the topic: server CPU time
              and VmRSS during the run, and the live output messages (47). Goal: at most 4 of them in any
              second, each at most 16 KiB, all before the step's final message 5.

    bench/grouptasks/gt.py --bin build/release/opsdesk-server --db-port P --db-user U --db-password W
                           [--port 31500] [--steps 10] [--rounds 10] [--tasks 100] [--bare-runs 10]
                           [--observers 2] [--loud-tasks 4] [--loud-mib 200] [--flood-mib 50] [--timeout 180]
                           [--keep]

The database named --database (default opsdesk_benchgt) is dropped and made anew. The server runs in a
new folder under /tmp (removed at the end unless --keep). Exit status 1 when a goal is missed or a
message or step is lost.
"""

import argparse
import asyncio
import datetime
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
from helpers import env_template_values, bcrypt_hash, db_session  # noqa: E402
sys.path.insert(0, str(ROOT / "bench"))
from common import Db  # noqa: E402

CATEGORY = "Bench"
TOPIC = "/group-tasks/" + CATEGORY
GROUP_ID = "trivial"
LOUD_ID = "loud"
FLOOD_ID = "flood"
GOAL_OVERHEAD_MS = 10.0
GOAL_RSS_PER_STEP_MIB = 2.0
GOAL_LIVE_PER_SECOND = 4
LIVE_MAX_BYTES = 16 * 1024


# ------------------------------------------------------------------------------------------ set-up

def write_group(groups, steps):
    folder = groups / GROUP_ID
    folder.mkdir(parents=True)
    tasks = []
    for n in range(1, steps + 1):
        # Trivial, and it says when it ended: the server's part after the child can then be read.
        (folder / f"step{n}.py").write_text("import time\nprint(repr(time.time()))\n")
        tasks.append({"name": f"Step {n}", "onFinish": "", "undoPossible": False, "repeatPossible": False,
                      "scriptPath": f"step{n}.py", "parameters": []})
    (folder / "index.json").write_text(json.dumps({"category": CATEGORY, "name": "Trivial", "globalInputs": [],
                                                   "tasks": tasks}))


def write_loud_group(groups, mib, group_id=LOUD_ID, name="Loud"):
    folder = groups / group_id
    folder.mkdir(parents=True)
    (folder / "step1.py").write_text("import sys\nline = b'x' * 1023 + b'\\n'\n"
                                     f"for _ in range({mib} * 1024):\n    sys.stdout.buffer.write(line)\n")
    (folder / "index.json").write_text(json.dumps({
        "category": CATEGORY, "name": name, "globalInputs": [],
        "tasks": [{"name": "Loud", "onFinish": "", "undoPossible": False, "repeatPossible": False,
                   "scriptPath": "step1.py", "parameters": []}]}))


def start_server(args, workdir, db):
    values = env_template_values()
    values.update(HOST="127.0.0.1", PORT=str(args.port), COLORIZED_OUTPUT="false", DEBUG="false",
                  MARIADB_HOSTNAME="127.0.0.1", MARIADB_PORT=str(args.db_port), MARIADB_USERNAME=args.db_user,
                  MARIADB_PASSWORD=args.db_password, MARIADB_DATABASE_NAME=db.name,
                  MASTER_ACCOUNT_PASSWORD=secrets.token_urlsafe(12))
    (workdir / ".env").write_text("".join(f"{k}={v}\n" for k, v in values.items()))
    env = {k: v for k, v in os.environ.items() if k not in values and not k.startswith("OPSDESK_")}
    # The server starts steps as "python3" from PATH: a folder whose python3 is --python comes first.
    shim = workdir / "python-bin"
    shim.mkdir(exist_ok=True)
    (shim / "python3").symlink_to(args.python)
    env["PATH"] = f"{shim}{os.pathsep}{env.get('PATH', '')}"
    out = open(workdir / "stdout.log", "wb")
    err = open(workdir / "stderr.log", "wb")
    proc = subprocess.Popen([str(pathlib.Path(args.bin).resolve())], cwd=workdir, env=env,
                            stdin=subprocess.DEVNULL, stdout=out, stderr=err, start_new_session=True)
    deadline = time.monotonic() + 60
    while True:
        try:
            socket.create_connection(("127.0.0.1", args.port), timeout=1).close()
            return proc
        except OSError:
            if proc.poll() is not None or time.monotonic() > deadline:
                proc.kill()
                sys.exit("server did not start:\n" + (workdir / "stderr.log").read_text(errors="replace"))
            time.sleep(0.02)


def add_master_user(db):
    role = db.query("SELECT id FROM roles WHERE master = 1 ORDER BY sorting_order LIMIT 1")[0]["id"]
    user_id = str(uuid.uuid4())
    db.execute("INSERT INTO users (id, role_id, avatar, username, email, password, deactivated, updated_at,"
               " created_at) VALUES (%s, %s, '', 'gtbench', 'gtbench@bench.test', %s, 0, NOW(3), NOW(3))",
               (user_id, role, bcrypt_hash("bench-pw")))
    return db_session(db, user_id, user_agent="bench")


PYTHON = "/usr/bin/python3"  # --python: the interpreter of the steps and of the bare runs


def bare_python_ms(runs, cwd):
    """Times of `python3 -c pass` started the way the server starts a step (no shell, stdin from
    /dev/null, output on a pipe, in a working folder)."""
    times = []
    for _ in range(runs):
        t0 = time.perf_counter()
        subprocess.run([PYTHON, "-c", "pass"], cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, check=True)
        times.append((time.perf_counter() - t0) * 1e3)
    return times


def bare_tail_ms(runs, workdir):
    """The same step script run bare: time from its last line to the end of the process as seen by
    the parent, the reference for the server's "child's last line -> 5"."""
    script = workdir / "groupTasks" / "groups" / GROUP_ID / "step1.py"
    tails = []
    for _ in range(runs):
        out = subprocess.run([PYTHON, str(script)], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, check=True, text=True).stdout
        tails.append((time.time() - float(out.strip())) * 1e3)
    return tails


def cpu_seconds(pid):
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rss_kib(pid):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def threads_of(pid):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("Threads:"):
            return int(line.split()[1])
    return 0


# ------------------------------------------------------------------------------------------ socket

class Observer:
    """One page on the category's topic, recording every message with its receive time."""

    def __init__(self, ws):
        self.ws, self.messages, self.wall = ws, [], []
        self.reader = asyncio.create_task(self._read())

    @classmethod
    async def open(cls, port, token):
        ws = await websockets.connect(f"ws://127.0.0.1:{port}/ws?auth={token}", compression=None, max_size=None,
                                      open_timeout=10, close_timeout=2, ping_interval=None)
        obs = cls(ws)
        await obs.send(23, {"topic": TOPIC})
        # The hub takes one connection's messages in order: the answer (43) to deleting an unknown
        # notification comes after the subscription is in place.
        marker = str(uuid.uuid4())
        await obs.send(25, {"notificationId": marker})
        await obs.until(lambda ms: any(m["Cmd"] == 43 and m["Body"] == marker for _, m in ms), 10)
        return obs

    async def _read(self):
        try:
            async for raw in self.ws:
                self.messages.append((time.perf_counter(), json.loads(raw)))
                self.wall.append(time.time())
        except websockets.ConnectionClosed:
            pass

    async def send(self, cmd, body):
        await self.ws.send(json.dumps({"Cmd": cmd, "Body": body}))

    async def until(self, done, timeout):
        deadline = time.monotonic() + timeout
        while not done(self.messages):
            if time.monotonic() > deadline or self.reader.done():
                return False
            await asyncio.sleep(0.002)
        return True

    def clear(self):
        self.messages, self.wall = [], []

    async def close(self):
        await self.ws.close()
        self.reader.cancel()


def task_of(message):
    body, cmd = message["Body"], message["Cmd"]
    if cmd == 3:
        return body["GroupTask"]["Id"]
    if cmd in (4, 5):
        return body.get("GroupTasksId")
    if cmd == 6:
        return body.get("Id")
    return None


def finished(task_id):
    return lambda ms: any(m["Cmd"] == 6 and m["Body"].get("Id") == task_id and m["Body"]["Status"] == 1
                          for _, m in ms)


def expected_sequence(steps):
    """(cmd, status, step) of a successful run: 3, then per step 4, 6, 5 and 6 (next step / finished)."""
    seq = [(3, 2, None)]
    for n in range(1, steps + 1):
        seq += [(4, 2, n), (6, 2, None), (5, 1, n), (6, 2 if n < steps else 1, None)]
    return seq


def sequence(messages, task_id):
    out = []
    for _, m in messages:
        if task_of(m) != task_id:
            continue
        body = m["Body"]
        if m["Cmd"] == 3:
            out.append((3, body["GroupTask"]["Status"], None))
        elif m["Cmd"] in (4, 5):
            out.append((m["Cmd"], body["Status"], body["Step"]))
        elif m["Cmd"] == 6:
            out.append((6, body["Status"], None))
    return out


def parse_time(text):
    return datetime.datetime.fromisoformat(text.replace("Z", "+00:00"))


def start_body(remember):
    return {"category": CATEGORY, "id": GROUP_ID, "groupName": "Trivial", "description": "bench",
            "numberOfSteps": 10, "rememberId": remember}


def pct(values, p):
    values = sorted(values)
    if not values:
        return float("nan")
    k = (len(values) - 1) * p / 100
    lo, hi = int(k), min(int(k) + 1, len(values) - 1)
    return values[lo] + (values[hi] - values[lo]) * (k - lo)


def dist(label, values, unit="ms"):
    return (f"  {label:<44} n={len(values):<5} min {min(values):7.2f}  p50 {pct(values, 50):7.2f}  "
            f"p90 {pct(values, 90):7.2f}  p99 {pct(values, 99):7.2f}  max {max(values):7.2f} {unit}")


# ------------------------------------------------------------------------------------- measurements

async def one_task(obs, remember, timeout):
    """Starts one task, waits for its end; returns (task id, t0, messages)."""
    obs.clear()
    t0 = time.perf_counter()
    await obs.send(1, start_body(remember))
    got = await obs.until(lambda ms: any(m["Cmd"] == 3 and m["Body"]["GroupTask"]["RememberId"] == remember
                                         for _, m in ms), timeout)
    if not got:
        raise SystemExit(f"no message 3 for {remember}")
    task_id = next(m["Body"]["GroupTask"]["Id"] for _, m in obs.messages if m["Cmd"] == 3)
    if not await obs.until(finished(task_id), timeout):
        raise SystemExit(f"task {task_id} did not finish within {timeout}s: {sequence(obs.messages, task_id)}")
    return task_id, t0, list(obs.messages), list(obs.wall)


async def overhead(args, obs, workdir):
    steps = args.steps
    await one_task(obs, "warm-up", args.timeout)  # pooled DB connections, page cache of the scripts
    bare, paired = bare_python_ms(args.bare_runs, workdir), []
    totals, gaps, before_child, between, server_span, after_child, running6, ok = [], [], [], [], [], [], [], True
    for r in range(args.rounds):
        bare_before = bare[-args.bare_runs:]
        task_id, t0, messages, wall = await one_task(obs, f"round-{r}", args.timeout)
        bare_after = bare_python_ms(args.bare_runs, workdir)
        bare += bare_after
        if sequence(messages, task_id) != expected_sequence(steps):
            ok = False
            print(f"  round {r}: unexpected messages {sequence(messages, task_id)}")
        mine = [(t, w, m) for (t, m), w in zip(messages, wall) if task_of(m) == task_id]
        new_step = {m["Body"]["Step"]: t for t, _, m in mine if m["Cmd"] == 4}
        done = {m["Body"]["Step"]: (t, w, m["Body"]) for t, w, m in mine if m["Cmd"] == 5 and m["Body"]["Status"] == 1}
        # The first message 6 after each message 4 is the task set to running, just before the child starts.
        sixes = {}
        last_step = None
        for t, _, m in mine:
            if m["Cmd"] == 4:
                last_step = m["Body"]["Step"]
            elif m["Cmd"] == 6 and last_step is not None and last_step not in sixes:
                sixes[last_step] = t
        total = (done[steps][0] - t0) * 1e3
        totals.append(total)
        paired.append(total / steps - statistics.median(bare_before + bare_after))
        prev = t0
        for n in range(1, steps + 1):
            t5, w5, body = done[n]
            gaps.append((t5 - prev) * 1e3)
            before_child.append((t5 - new_step[n]) * 1e3)
            running6.append((sixes[n] - new_step[n]) * 1e3)
            if n < steps:
                between.append((new_step[n + 1] - t5) * 1e3)
            try:
                after_child.append((w5 - float(body["Log"].strip())) * 1e3)
            except ValueError:
                pass
            server_span.append((parse_time(body["EndedAt"]) - parse_time(body["StartedAt"])).total_seconds() * 1e3)
            prev = t5
    tails = bare_tail_ms(args.bare_runs * 3, workdir)
    bare_median = statistics.median(bare)
    per_step = [t / steps - bare_median for t in totals]
    result = statistics.median(paired)
    clean = statistics.median(running6) + statistics.median(after_child) + statistics.median(between)

    print(f"\n[overhead] group of {steps} trivial steps, {args.rounds} tasks one after the other (after 1 warm-up)")
    print(dist("bare `python3 -c pass` (around every task)", bare))
    print(dist("command 1 -> last step's message 5 (status 1)", totals))
    print(dist("  / steps - median bare of the whole run", per_step))
    print(dist("  / steps - median bare right around the task", paired))
    print("  per step, from client receive times:")
    print(dist("    previous 'finished' (or command 1) -> 5", gaps))
    print(dist("    same - bare median", [g - bare_median for g in gaps]))
    print(dist("    message 4 -> message 5", before_child))
    print(dist("    EndedAt - StartedAt of message 5 (1 ms res.)", server_span))
    print("  the parts around the child:")
    print(dist("    message 4 -> message 6 (task running)", running6))
    print(dist("    child's last line -> 5 (python exit, reap, row)", after_child))
    print(dist("    message 5 -> next step's message 4", between))
    print(dist("    bare run of the step script: last line -> exit", tails))
    own_tail = statistics.median(after_child) - statistics.median(tails)
    print(f"    server's own part, outside spawn: {clean - statistics.median(tails):.2f} ms "
          f"(4->6 + 5->next 4 + tail {own_tail:.2f} ms beyond the bare tail)")
    met = result < GOAL_OVERHEAD_MS
    print(f"  => own overhead per step: {result:.2f} ms (median over tasks, each against the bare runs around it; "
          f"goal < {GOAL_OVERHEAD_MS:g} ms: {'met' if met else 'MISSED'})")
    return ok and met


async def concurrent(args, observers, db, proc):
    n, steps = args.tasks, args.steps
    starter = observers[0]
    for obs in observers:
        obs.clear()
    remembers = [f"c-{i}" for i in range(n)]
    cpu0, threads_peak = cpu_seconds(proc.pid), threads_of(proc.pid)
    t0 = time.perf_counter()
    for r in remembers:
        await starter.send(1, start_body(r))
    sent = time.perf_counter()

    def ids(ms):
        return {m["Body"]["GroupTask"]["RememberId"]: m["Body"]["GroupTask"]["Id"] for _, m in ms if m["Cmd"] == 3}

    def all_done(ms):
        started = ids(ms)
        if len(started) < n:
            return False
        ended = {m["Body"]["Id"] for _, m in ms if m["Cmd"] == 6 and m["Body"]["Status"] in (1, 4)}
        return all(i in ended for i in started.values())

    deadline = time.monotonic() + args.timeout
    complete = True
    while not all_done(starter.messages):
        if time.monotonic() > deadline:
            complete = False
            break
        threads_peak = max(threads_peak, threads_of(proc.pid))
        await asyncio.sleep(0.01)
    t_end = time.perf_counter()
    cpu = cpu_seconds(proc.pid) - cpu0
    for obs in observers[1:]:
        await obs.until(all_done, 10)
    await asyncio.sleep(0.3)  # anything sent late (a duplicate) would show here

    started = ids(starter.messages)
    expected = expected_sequence(steps)
    ok = complete and len(started) == n
    per_obs = []
    for k, obs in enumerate(observers):
        wrong, counts = 0, []
        for r in remembers:
            task_id = started.get(r)
            seq = sequence(obs.messages, task_id) if task_id else []
            counts.append(len(seq))
            if seq != expected:
                wrong += 1
                if wrong <= 3:
                    print(f"  observer {k} {r}: {len(seq)} messages, first difference at "
                          f"{next((i for i, (a, b) in enumerate(zip(seq, expected)) if a != b), min(len(seq), len(expected)))}")
        per_obs.append((wrong, counts))
        ok = ok and wrong == 0

    durations, starts = [], []
    for r in remembers:
        task_id = started.get(r)
        if not task_id:
            continue
        ms = [(t, m) for t, m in starter.messages if task_of(m) == task_id]
        t3 = next(t for t, m in ms if m["Cmd"] == 3)
        ends = [t for t, m in ms if m["Cmd"] == 6 and m["Body"]["Status"] == 1]
        starts.append((t3 - t0) * 1e3)
        if ends:
            durations.append((ends[0] - t0) * 1e3)

    rows = db.query("SELECT t.id, t.status, COUNT(s.id) AS steps, SUM(s.status = 1) AS finished_steps,"
                    " COUNT(DISTINCT s.step) AS distinct_steps FROM group_tasks t"
                    " LEFT JOIN group_task_steps s ON s.group_tasks_id = t.id"
                    " WHERE t.id IN (" + ",".join(["%s"] * len(started)) + ") GROUP BY t.id",
                    list(started.values())) if started else []
    db_ok = [r for r in rows if r["status"] == 1 and r["steps"] == steps and r["finished_steps"] == steps
             and r["distinct_steps"] == steps]
    ok = ok and len(db_ok) == n
    wall = (t_end - t0)
    msgs = sum(per_obs[0][1])

    print(f"\n[concurrent] {n} tasks of {steps} trivial steps started at once, {len(observers)} observer sockets")
    print(f"  command 1 x{n} sent in {(sent - t0) * 1e3:.1f} ms; message 3 for all after {max(starts, default=0):.1f} ms")
    print(f"  all ended after {wall * 1e3:.0f} ms ({'complete' if complete else 'TIMED OUT'}): "
          f"{n * steps / wall:.0f} steps/s, {msgs / wall:.0f} messages/s per observer; "
          f"server CPU {cpu:.2f} s ({cpu / wall:.2f} cores), peak {threads_peak} threads")
    if durations:
        print(dist("  command 1 (first sent) -> task finished", durations))
    for k, (wrong, counts) in enumerate(per_obs):
        print(f"  observer {k}: messages per task min {min(counts)} max {max(counts)} (expected {len(expected)}), "
              f"tasks with a wrong or incomplete sequence: {wrong}")
    print(f"  database: {len(rows)} task rows, {len(db_ok)} finished with {steps} finished step rows each")
    print(f"  => {'all ' + str(n) + ' tasks finished, every message delivered, no step lost' if ok else 'FAILED'}")
    return ok


async def output_memory(args, obs, proc):
    n = args.loud_tasks
    obs.clear()
    before = rss_kib(proc.pid)
    t0 = time.perf_counter()
    for i in range(n):
        await obs.send(1, {**start_body(f"loud-{i}"), "id": LOUD_ID, "groupName": "Loud", "numberOfSteps": 1})

    def ended(ms):
        started = {m["Body"]["GroupTask"]["Id"] for _, m in ms if m["Cmd"] == 3}
        done = {m["Body"]["Id"] for _, m in ms if m["Cmd"] == 6 and m["Body"]["Status"] in (1, 4)}
        return len(started) == n and started <= done

    peak, deadline = before, time.monotonic() + args.timeout
    while not ended(obs.messages) and time.monotonic() < deadline:
        peak = max(peak, rss_kib(proc.pid))
        await asyncio.sleep(0.02)
    wall = time.perf_counter() - t0
    after = rss_kib(proc.pid)
    logs = [m["Body"]["Log"] for _, m in obs.messages if m["Cmd"] == 5 and m["Body"]["Status"] == 1]
    per_step = (peak - before) / 1024 / n
    met = ended(obs.messages) and len(logs) == n and per_step < GOAL_RSS_PER_STEP_MIB
    print(f"\n[output] {n} tasks at once, one step each printing {args.loud_mib} MiB")
    print(f"  all ended after {wall * 1e3:.0f} ms ({n * args.loud_mib / wall:.0f} MiB/s read); "
          f"stored logs of {', '.join(str(len(log.encode())) for log in logs)} bytes")
    print(f"  VmRSS before {before} KiB, peak {peak} KiB, after {after} KiB: growth {(peak - before) / 1024:.2f} MiB"
          f" = {per_step:.2f} MiB per running step (goal < {GOAL_RSS_PER_STEP_MIB:g}: {'met' if met else 'MISSED'})")
    return met


async def live_flood(args, obs, proc):
    """One step printing --flood-mib MiB as fast as it can, watched live: the server's CPU time and VmRSS
    while it runs, and the live output messages (47) it sends meanwhile."""
    obs.clear()
    before_rss, before_cpu = rss_kib(proc.pid), cpu_seconds(proc.pid)
    t0 = time.perf_counter()
    await obs.send(1, {**start_body("flood"), "id": FLOOD_ID, "groupName": "Flood", "numberOfSteps": 1})

    def ended(ms):
        return any(m["Cmd"] == 6 and m["Body"]["Status"] in (1, 4) for _, m in ms)

    peak, deadline = before_rss, time.monotonic() + args.timeout
    while not ended(obs.messages) and time.monotonic() < deadline:
        peak = max(peak, rss_kib(proc.pid))
        await asyncio.sleep(0.02)
    wall = time.perf_counter() - t0
    cpu = cpu_seconds(proc.pid) - before_cpu
    ms = obs.messages
    started = next((t for t, m in ms if m["Cmd"] == 4), t0)
    step_end = next((t for t, m in ms if m["Cmd"] == 5 and m["Body"]["Status"] != 2), time.perf_counter())
    live = [(t, m) for t, m in ms if m["Cmd"] == 47]
    times = [t for t, _ in live]
    sizes = [len(m["Body"]["Output"].encode()) for _, m in live]
    most_in_second = max((sum(1 for u in times if t <= u < t + 1.0) for t in times), default=0)
    gaps = [(b - a) * 1e3 for a, b in zip(times, times[1:])]
    before_final = all(t <= step_end for t in times)
    run_s = max(step_end - started, 1e-9)
    print(f"\n[live] one step printing {args.flood_mib} MiB as fast as it can")
    print(f"  step ran {run_s * 1e3:.0f} ms ({args.flood_mib / run_s:.0f} MiB/s); server CPU {cpu:.2f} s "
          f"({cpu / wall * 100:.0f}% of one CPU over {wall * 1e3:.0f} ms); VmRSS before {before_rss} KiB, "
          f"peak {peak} KiB (+{(peak - before_rss) / 1024:.2f} MiB)")
    if live:
        span = times[-1] - times[0]
        rate = f"{(len(live) - 1) / span:.2f}/s from the first to the last, " if span > 0 else ""
        print(f"  {len(live)} messages 47 ({rate}at most {most_in_second} in any second), smallest gap "
              f"{min(gaps, default=0):.0f} ms (as received), {sum(sizes)} bytes shown, largest Output {max(sizes)} "
              f"bytes, all before the final message 5: {before_final}")
    else:
        print("  no message 47 (a server without live output)")
    met = ended(ms) and most_in_second <= GOAL_LIVE_PER_SECOND and max(sizes, default=0) <= LIVE_MAX_BYTES \
        and before_final
    print(f"  goal: at most {GOAL_LIVE_PER_SECOND} messages 47 in any second, each at most {LIVE_MAX_BYTES} bytes, "
          f"all before message 5: {'met' if met else 'MISSED'}")
    return met


async def main_async(args, workdir, db, proc, token):
    observers = [await Observer.open(args.port, token) for _ in range(max(1, args.observers))]
    try:
        ok = await overhead(args, observers[0], workdir)
        if args.loud_tasks > 0:
            ok = await output_memory(args, observers[0], proc) and ok
        if args.flood_mib > 0:
            ok = await live_flood(args, observers[0], proc) and ok
        if args.tasks > 0:
            ok = await concurrent(args, observers, db, proc) and ok
    finally:
        for obs in observers:
            await obs.close()
    return ok


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--bin", default=str(ROOT / "build/release/opsdesk-server"))
    p.add_argument("--port", type=int, default=31500)
    p.add_argument("--db-port", type=int, required=True)
    p.add_argument("--db-user", required=True)
    p.add_argument("--db-password", required=True)
    p.add_argument("--database", default="opsdesk_benchgt")
    p.add_argument("--steps", type=int, default=10)
    p.add_argument("--rounds", type=int, default=10)
    p.add_argument("--tasks", type=int, default=100)
    p.add_argument("--bare-runs", type=int, default=10, help="bare python3 runs before the first task and after each")
    p.add_argument("--observers", type=int, default=2)
    p.add_argument("--loud-tasks", type=int, default=4, help="tasks whose step prints --loud-mib MiB, at once")
    p.add_argument("--loud-mib", type=int, default=200)
    p.add_argument("--flood-mib", type=int, default=50, help="MiB printed by the watched step of [live]; 0: skip")
    p.add_argument("--timeout", type=float, default=180)
    p.add_argument("--keep", action="store_true", help="keep the server's folder")
    p.add_argument("--python", default="/usr/bin/python3",
                   help="interpreter of the steps and the bare runs (a version manager's shim adds its own start-up)")
    args = p.parse_args()
    global PYTHON
    PYTHON = args.python = str(pathlib.Path(args.python).resolve())
    version = subprocess.run([PYTHON, "--version"], capture_output=True, text=True, check=True).stdout.strip()
    print(f"python: {PYTHON} ({version})")
    if not 1 <= args.steps <= 255:
        sys.exit("--steps must be 1..255")

    db = Db(args)
    db.recreate()
    workdir = pathlib.Path(tempfile.mkdtemp(prefix="bench-gt-"))
    write_group(workdir / "groupTasks" / "groups", args.steps)
    write_loud_group(workdir / "groupTasks" / "groups", args.loud_mib)
    write_loud_group(workdir / "groupTasks" / "groups", args.flood_mib, FLOOD_ID, "Flood")
    proc = start_server(args, workdir, db)
    ok = False
    try:
        token = add_master_user(db)
        print(f"server pid {proc.pid} on 127.0.0.1:{args.port}, folder {workdir}, database {db.name}")
        ok = asyncio.run(main_async(args, workdir, db, proc, token))
    finally:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        try:
            os.killpg(proc.pid, 9)  # step children, if any were left
        except ProcessLookupError:
            pass
        errors = [line for line in (workdir / "stderr.log").read_text(errors="replace").splitlines()
                  if '"error"' in line]
        if errors:
            print(f"\nserver error lines: {len(errors)}, first: {errors[0][:300]}")
        if args.keep:
            print(f"server folder kept: {workdir}")
        else:
            shutil.rmtree(workdir, ignore_errors=True)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
