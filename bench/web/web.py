#!/usr/bin/python3
"""Web console benchmark: the console in headless Chromium (the browser tests' Selenium set-up) against
the release server and a private MariaDB.

  signin    --signins times: a fresh page load of "#/signin", then the time from pressing "Sign in" to
            the "Group tasks" page listing the category "Bench", and from opening "#/tasks/Bench" to
            the newest task's description on it. Both on the page's clock (performance.now()).
  status    one task of the group "flip" (category "Bench"): step 1 waits for input, then --changes steps
            each sleep --gap seconds, print time.time() and end. The task's page is open; a
            MutationObserver in the page notes when the visible text of <main> shows the word
            "Finished" once more, on the page's clock (performance.timeOrigin + performance.now(), the
            same wall clock the server and the scripts read on this machine), and again at the next
            animation frame (painted). Latency of step k: that time less the step's EndedAt (when the
            server stored the status; 1 ms resolution) and, as a cross-check, less the time its script
            printed just before it exited (which includes the script's own exit).
  list      --changes one-step tasks (group "one") one after the other with the category page open:
            per task, its EndedAt to its row in the task list showing "Finished".
  bytes     a fresh browser profile loads the console: the resource timing entries of the first load
            (the sign-in page), after signing in (the Group tasks page) and after opening every page
            once: requests, bytes
            (uncompressed body and on the wire) and every origin asked. Goal: under 150 KiB
            uncompressed and no request to another origin.
  admin     (admin.py) first load of the Roles page with --roles roles and the full permission
            catalogue and of the Users page with --users users (goal: interactive under 500 ms), and
            the Users page's long tasks while --presence-rate messages 39 a second arrive (goal: none
            over 200 ms). Runs last (its set-up would change what the others see); --admin-only skips
            the others, --no-admin skips it.

    bench/web/web.py --bin build/release/opsdesk-server --db-port P --db-user U --db-password W
                     [--port 32500] [--signins 10] [--changes 100] [--gap 0.1] [--keep]
                     [--roles 200] [--users 5000] [--categories 10] [--loads 5] [--presence-rate 100]
                     [--presence-seconds 10] [--presence-users 500] [--admin-only | --no-admin]

The database --database (default opsdesk_benchweb) is dropped and made anew; the server runs in a new
folder under /tmp with the console installed (scripts/install_console.sh), removed at the end unless
--keep. Exit status 1 when a goal is missed or the page did not show what it should.
"""

import argparse
import asyncio
import datetime
import json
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

import requests
import websockets

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
sys.path.insert(0, str(ROOT / "tests" / "browser"))
import admin as admin_part  # noqa: E402  (bench/web/admin.py)
import chromium  # noqa: E402
from helpers import env_template_values, db_session  # noqa: E402
sys.path.insert(0, str(ROOT / "bench"))
from common import Db  # noqa: E402

CATEGORY = "Bench"
GROUP_ID = "flip"
ONE_ID = "one"
GOAL_FIRST_LOAD_BYTES = 150 * 1024


# ------------------------------------------------------------------------------------------ set-up

def write_flip_group(groups, changes, gap):
    folder = groups / GROUP_ID
    folder.mkdir(parents=True)
    (folder / "wait.py").write_text("print('go')\n")
    # The last act of each step says when it ended, before the server sees the exit.
    (folder / "flip.py").write_text(f"import time\ntime.sleep({gap!r})\nprint(repr(time.time()))\n")
    tasks = [{"name": "Wait for the go", "onFinish": "", "undoPossible": False, "repeatPossible": False,
              "scriptPath": "wait.py", "parameters": [{"parameterName": "go", "type": "text", "displayName": "Go"}]}]
    tasks += [{"name": f"Flip {n}", "onFinish": "", "undoPossible": False, "repeatPossible": False,
               "scriptPath": "flip.py", "parameters": []} for n in range(1, changes + 1)]
    (folder / "index.json").write_text(json.dumps({"category": CATEGORY, "name": "Flip", "globalInputs": [],
                                                   "tasks": tasks}))


def write_one_group(groups, gap):
    folder = groups / ONE_ID
    folder.mkdir(parents=True)
    (folder / "one.py").write_text(f"import time\ntime.sleep({gap!r})\nprint(repr(time.time()))\n")
    (folder / "index.json").write_text(json.dumps({"category": CATEGORY, "name": "One", "globalInputs": [], "tasks": [
        {"name": "Only step", "onFinish": "", "undoPossible": False, "repeatPossible": False,
         "scriptPath": "one.py", "parameters": []}]}))


def start_server(args, workdir, db):
    values = env_template_values()
    password = secrets.token_urlsafe(12)
    values.update(HOST="127.0.0.1", PORT=str(args.port), COLORIZED_OUTPUT="false", DEBUG="false",
                  MARIADB_HOSTNAME="127.0.0.1", MARIADB_PORT=str(args.db_port), MARIADB_USERNAME=args.db_user,
                  MARIADB_PASSWORD=args.db_password, MARIADB_DATABASE_NAME=db.name,
                  MASTER_ACCOUNT_PASSWORD=password)
    (workdir / ".env").write_text("".join(f"{k}={v}\n" for k, v in values.items()))
    env = {k: v for k, v in os.environ.items() if k not in values and not k.startswith("OPSDESK_")}
    out = open(workdir / "stdout.log", "wb")
    err = open(workdir / "stderr.log", "wb")
    proc = subprocess.Popen([str(pathlib.Path(args.bin).resolve())], cwd=workdir, env=env,
                            stdin=subprocess.DEVNULL, stdout=out, stderr=err, start_new_session=True)
    deadline = time.monotonic() + 60
    while True:
        try:
            socket.create_connection(("127.0.0.1", args.port), timeout=1).close()
            return proc, password
        except OSError:
            if proc.poll() is not None or time.monotonic() > deadline:
                proc.kill()
                sys.exit("server did not start:\n" + (workdir / "stderr.log").read_text(errors="replace"))
            time.sleep(0.02)


def pct(values, p):
    values = sorted(values)
    if not values:
        return float("nan")
    k = (len(values) - 1) * p / 100
    lo, hi = int(k), min(int(k) + 1, len(values) - 1)
    return values[lo] + (values[hi] - values[lo]) * (k - lo)


def dist(label, values, unit="ms"):
    if not values:
        return f"  {label:<46} no values"
    return (f"  {label:<46} n={len(values):<4} min {min(values):7.1f}  p50 {pct(values, 50):7.1f}  "
            f"p90 {pct(values, 90):7.1f}  p99 {pct(values, 99):7.1f}  max {max(values):7.1f} {unit}")


def epoch_ms(text):
    return datetime.datetime.fromisoformat(text.replace("Z", "+00:00")).timestamp() * 1e3


async def send(url, token, cmd, body):
    async with websockets.connect(f"{url}?auth={token}", open_timeout=10, close_timeout=2,
                                  ping_interval=None) as ws:
        await ws.send(json.dumps({"Cmd": cmd, "Body": body}))
        await asyncio.sleep(0.2)  # the hub reads it before the close


# ------------------------------------------------------------------------------------- measurements

# Runs `action` (JS source) and resolves (as a JSON text) with the page-clock times at which each of
# `conditions` (JS functions of no arguments) first held after it: {t0, dom: [...], painted: [...]},
# null for a condition that did not hold within `limit` ms.
WATCH_JS = r"""
const [conditionSources, actionSource, limit, done] = arguments;
const conditions = conditionSources.map((source) => new Function("return (" + source + ")()"));
const now = () => performance.timeOrigin + performance.now();
const dom = conditions.map(() => null), painted = conditions.map(() => null);
let left = conditions.length, finished = false;
const finish = () => {
  if (finished) return;
  finished = true;
  observer.disconnect();
  done(JSON.stringify({t0, dom, painted}));
};
const check = () => {
  conditions.forEach((condition, i) => {
    if (dom[i] !== null || !condition()) return;
    dom[i] = now();
    requestAnimationFrame(() => { painted[i] = now(); if (--left === 0) finish(); });
  });
};
const observer = new MutationObserver(check);
observer.observe(document.documentElement, {subtree: true, childList: true, characterData: true, attributes: true});
const t0 = now();
new Function(actionSource)();
check();
setTimeout(finish, limit);
"""

# The shell is up and shows a page: the "Sign out" button and the page's heading.
SHELL_SHOWN = r"""() => [...document.querySelectorAll("header button")].some((b) => b.textContent.trim() === "Sign out")
  && !!document.querySelector("main h1")"""

CATEGORY_LISTED = r"""() => {
  const h1 = document.querySelector("main h1");
  return !!h1 && h1.textContent.trim() === "Group tasks" &&
    [...document.querySelectorAll("main a")].some((a) => a.textContent.trim() === "Bench");
}"""


def watch(b, conditions, action, limit_s=20):
    b.driver.set_script_timeout(limit_s + 10)
    t = json.loads(b.driver.execute_async_script(WATCH_JS, conditions, action, int(limit_s * 1000)))
    return [None if p is None else p - t["t0"] for p in t["painted"]]


def sign_in_times(b, username, password, rounds, description):
    """Per round: (to the shell, to the Group tasks page listing Bench, #/tasks/Bench to its task list);
    None where the page never showed it."""
    rows = []
    for _ in range(rounds):
        b.driver.execute_script("sessionStorage.clear()")
        b.open("/signin")
        b.fill("Username", username)
        b.fill("Password", password)
        b.driver.execute_script("window.__signIn = arguments[0]", b.button("Sign in"))
        shell, listed = watch(b, [SHELL_SHOWN, CATEGORY_LISTED], "window.__signIn.click()")
        task_list, = watch(b, ["() => !!document.querySelector('main') && "
                               f"document.querySelector('main').innerText.includes({json.dumps(description)})"],
                           "location.hash = '#/tasks/Bench'")
        rows.append((shell, listed, task_list))
    return rows


# Counts the visible word "Finished" in <main> and notes when each new one appeared.
COUNT_JS = r"""
const now = () => performance.timeOrigin + performance.now();
const count = () => ((document.querySelector("main") || document.body).innerText.match(/\bFinished\b/g) || []).length;
const state = window.__flips = {base: count(), seen: 0, dom: [], painted: []};
state.seen = state.base;
new MutationObserver(() => {
  const n = count();
  if (n <= state.seen) return;
  const t = now();
  const fresh = n - state.seen;
  state.seen = n;
  for (let i = 0; i < fresh; i++) state.dom.push(t);
  requestAnimationFrame(() => { const p = now(); for (let i = 0; i < fresh; i++) state.painted.push(p); });
}).observe(document.documentElement, {subtree: true, childList: true, characterData: true, attributes: true});
return state.base;
"""


def status_latencies(b, args, db, token):
    remember = str(uuid.uuid4())
    asyncio.run(send(f"ws://127.0.0.1:{args.port}/ws", token, 1, {
        "category": CATEGORY, "id": GROUP_ID, "groupName": "Flip", "description": "flip run",
        "numberOfSteps": args.changes + 1, "rememberId": remember}))
    deadline = time.monotonic() + 30
    while True:
        rows = db.query("SELECT s.id AS step_id, t.id AS task_id FROM group_task_steps s JOIN group_tasks t"
                        " ON t.id = s.group_tasks_id WHERE t.description = 'flip run' AND s.status = 5")
        if rows:
            break
        if time.monotonic() > deadline:
            sys.exit("the flip task did not reach its waiting step")
        time.sleep(0.05)
    task_id, step_id = rows[0]["task_id"], rows[0]["step_id"]
    b.open(f"/tasks/{CATEGORY}/{task_id}")
    b.wait_text("Flip 1", timeout=20)
    time.sleep(0.5)  # the page has settled
    base = b.driver.execute_script(COUNT_JS)
    asyncio.run(send(f"ws://127.0.0.1:{args.port}/ws", token, 3, {
        "groupTaskId": task_id, "category": CATEGORY, "groupId": GROUP_ID, "step": 1, "taskStepId": step_id,
        "taskInputs": [{"parameterName": "go", "value": "yes"}]}))
    expected = args.changes + 1  # the waiting step and the flips; the task's own status comes last
    deadline = time.monotonic() + 60 + args.changes * (args.gap + 1)
    while True:
        state = b.driver.execute_script("return window.__flips")
        if len(state["painted"]) >= expected:
            break
        if time.monotonic() > deadline:
            raise chromium.BrowserError(f"the task page showed {len(state['dom'])} of {expected} finished "
                                        f"steps (it showed {base} before)")
        time.sleep(0.2)
    steps = requests.get(f"http://127.0.0.1:{args.port}/v1/grouptasks/{CATEGORY}/steps/{task_id}",
                         headers={"X-Authorization": token}, timeout=10).json()["GroupTaskSteps"]
    steps = sorted(steps, key=lambda s: s["Step"])
    ended = [epoch_ms(s["EndedAt"]) for s in steps]
    printed = []
    for s in steps[1:]:
        found = re.findall(r"\d{9,}\.\d+", s.get("Log") or "")
        printed.append(float(found[-1]) * 1e3 if found else None)
    flips = range(1, expected)  # step k+1 is the k-th flip; index 0 is the waiting step
    return ([state["dom"][k] - ended[k] for k in flips], [state["painted"][k] - ended[k] for k in flips],
            [state["painted"][k] - printed[k - 1] for k in flips if printed[k - 1] is not None])


# Notes when each row of the category's task list ([data-task-id]) first shows the word "Finished".
LIST_JS = r"""
const now = () => performance.timeOrigin + performance.now();
const state = window.__ended = {dom: {}, painted: {}};
const check = () => {
  const t = now();
  for (const row of document.querySelectorAll("main [data-task-id]")) {
    const id = row.getAttribute("data-task-id");
    if (id in state.dom || !/\bFinished\b/.test(row.innerText)) continue;
    state.dom[id] = t;
    requestAnimationFrame(() => { state.painted[id] = now(); });
  }
};
new MutationObserver(check).observe(document.documentElement,
  {subtree: true, childList: true, characterData: true, attributes: true});
check();
"""


def list_latencies(b, args, db, token):
    """`--changes` one-step tasks one after the other, watched on the category page; per task the time
    from its EndedAt to its row showing "Finished"."""
    b.open(f"/tasks/{CATEGORY}")
    b.heading(CATEGORY)
    time.sleep(0.5)
    b.driver.execute_script(LIST_JS)
    ws_url = f"ws://127.0.0.1:{args.port}/ws"
    ids = []
    for k in range(args.changes):
        description = f"one {k}"
        asyncio.run(send(ws_url, token, 1, {"category": CATEGORY, "id": ONE_ID, "groupName": "One",
                                            "description": description, "numberOfSteps": 1,
                                            "rememberId": str(uuid.uuid4())}))
        deadline = time.monotonic() + 30
        while True:
            rows = db.query("SELECT id FROM group_tasks WHERE description = %s", (description,))
            if rows and rows[0]["id"] in b.driver.execute_script("return window.__ended.painted"):
                ids.append(rows[0]["id"])
                break
            if time.monotonic() > deadline:
                raise chromium.BrowserError(f"the task list did not show task {k + 1} finished")
            time.sleep(0.02)
    state = b.driver.execute_script("return window.__ended")
    dom, painted = [], []
    for task_id in ids:
        task = requests.get(f"http://127.0.0.1:{args.port}/v1/grouptasks/{CATEGORY}/steps/{task_id}",
                            headers={"X-Authorization": token}, timeout=10).json()["GroupTask"]
        ended = epoch_ms(task["EndedAt"])
        dom.append(state["dom"][task_id] - ended)
        painted.append(state["painted"][task_id] - ended)
    return dom, painted


def transferred(b):
    entries = b.driver.execute_script(
        "return [...performance.getEntriesByType('navigation'), ...performance.getEntriesByType('resource')]"
        ".map((e) => ({name: e.name, type: e.initiatorType || 'navigation', transfer: e.transferSize,"
        " encoded: e.encodedBodySize, decoded: e.decodedBodySize}))")
    return entries


def bytes_report(label, entries, origin):
    decoded = sum(e["decoded"] for e in entries)
    wire = sum(e["transfer"] for e in entries)
    foreign = sorted({re.match(r"^[a-z]+://[^/]+", e["name"]).group(0) for e in entries
                      if re.match(r"^[a-z]+://", e["name"]) and not e["name"].startswith(origin)})
    print(f"  {label:<40} {len(entries):3} requests  {decoded / 1024:7.1f} KiB uncompressed  "
          f"{wire / 1024:7.1f} KiB on the wire  other origins: {', '.join(foreign) or 'none'}")
    return decoded, foreign


# --------------------------------------------------------------------------------------------- main

def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bin", required=True)
    parser.add_argument("--port", type=int, default=32500)
    parser.add_argument("--db-port", type=int, required=True)
    parser.add_argument("--db-user", required=True)
    parser.add_argument("--db-password", required=True)
    parser.add_argument("--database", default="opsdesk_benchweb")
    parser.add_argument("--signins", type=int, default=10)
    parser.add_argument("--changes", type=int, default=100)
    parser.add_argument("--gap", type=float, default=0.1)
    parser.add_argument("--keep", action="store_true")
    parser.add_argument("--roles", type=int, default=200)
    parser.add_argument("--users", type=int, default=5000)
    parser.add_argument("--categories", type=int, default=10, help="extra categories for the [admin] catalogue")
    parser.add_argument("--loads", type=int, default=5, help="fresh page loads per page in [admin]")
    parser.add_argument("--quiet-ms", type=int, default=1000, help="[admin]: quiet time that ends a load")
    parser.add_argument("--presence-rate", type=int, default=100)
    parser.add_argument("--presence-seconds", type=float, default=10)
    parser.add_argument("--presence-users", type=int, default=500)
    parts = parser.add_mutually_exclusive_group()
    parts.add_argument("--admin-only", action="store_true")
    parts.add_argument("--no-admin", action="store_true")
    args = parser.parse_args()
    absent = chromium.missing()
    if absent:
        sys.exit(f"missing: {', '.join(absent)} (scripts/setup.sh installs them)")

    db = Db(args)
    db.recreate()
    workdir = pathlib.Path(tempfile.mkdtemp(prefix="opsdesk-benchweb-"))
    groups = workdir / "groupTasks" / "groups"
    groups.mkdir(parents=True)
    write_flip_group(groups, args.changes, args.gap)
    write_one_group(groups, args.gap)
    if not args.no_admin:
        write_catalogue_groups(groups, args.categories)
    subprocess.run(["bash", str(ROOT / "scripts" / "install_console.sh"), str(workdir / "public")], check=True)
    proc, password = start_server(args, workdir, db)
    origin = f"http://127.0.0.1:{args.port}"
    browsers = []
    failed = []
    try:
        admin = db.query("SELECT id FROM users WHERE username = 'admin'")[0]["id"]
        token = db_session(db, admin, user_agent="bench")

        if args.admin_only:
            b = chromium.launch(origin, workdir / "profile-admin")
            browsers.append(b)
            b.sign_in("admin", password)
        else:
            b = chromium.launch(origin, workdir / "profile-bytes")
            browsers.append(b)
            other_parts(b, args, db, token, password, origin, failed)
        if not args.no_admin:
            def http_get(path, session):
                answer = requests.get(origin + path, headers={"X-Authorization": session}, timeout=30)
                answer.raise_for_status()
                return answer.json()
            admin_part.run(b, db, args, token, http_get, dist, failed)
        errors = b.js_errors()
        if errors:
            print("JavaScript errors in the page:\n  " + "\n  ".join(errors))
            failed.append("javascript")
    finally:
        for b in browsers:
            b.quit()
        proc.terminate()
        try:
            proc.wait(20)
        except subprocess.TimeoutExpired:
            proc.kill()
        if args.keep:
            print(f"server folder kept: {workdir}")
        else:
            shutil.rmtree(workdir, ignore_errors=True)
    if failed:
        print(f"FAILED: {', '.join(failed)}")
        sys.exit(1)


def write_catalogue_groups(groups, count):
    """One trivial group in each of `count` more categories, so that the permission catalogue holds
    their four permissions each."""
    for n in range(1, count + 1):
        folder = groups / f"area{n:02}"
        folder.mkdir(parents=True)
        (folder / "noop.py").write_text("print('ok')\n")
        (folder / "index.json").write_text(json.dumps({
            "category": f"Area{n:02}", "name": f"Area {n}", "globalInputs": [],
            "tasks": [{"name": "Nothing", "onFinish": "", "undoPossible": False, "repeatPossible": False,
                       "scriptPath": "noop.py", "parameters": []}]}))


def other_parts(b, args, db, token, password, origin, failed):
    """The [bytes], [status], [status, task list] and [signin] parts, in this order, on the fresh browser `b`."""
    print("[bytes] a fresh profile, no cache")
    b.open("/signin")
    b.field("Username")
    time.sleep(1)  # late requests (avatars, lazily imported modules) land in the entries
    first, foreign1 = bytes_report("first load (sign-in page)", transferred(b), origin)
    b.driver.execute_script("performance.setResourceTimingBufferSize(10000)")
    b.fill("Username", "admin")
    b.fill("Password", password)
    b.click("Sign in")
    b.wait(lambda d: d.execute_script(f"return ({SHELL_SHOWN})()"), "the shell")
    time.sleep(2)
    signed, foreign2 = bytes_report("after sign-in (Group tasks page)", transferred(b), origin)
    for route in ("/tasks/Bench", "/users", "/notifications", "/profile", "/equipment"):
        b.go(route)
        time.sleep(1)
    bytes_report("after opening every page once", transferred(b), origin)
    print(f"  goal: first load under {GOAL_FIRST_LOAD_BYTES // 1024} KiB uncompressed, no other origin")
    if first > GOAL_FIRST_LOAD_BYTES or signed > GOAL_FIRST_LOAD_BYTES or foreign1 or foreign2:
        failed.append("bytes")

    print(f"\n[status] {args.changes} steps, each {args.gap:g} s, then it prints the time and ends")
    try:
        dom, painted, from_print = status_latencies(b, args, db, token)
        print(dist("EndedAt -> page's DOM shows it", dom))
        print(dist("EndedAt -> next frame after that", painted))
        print(dist("script's last line -> next frame", from_print))
    except chromium.BrowserError as e:
        print(f"  not measured: {str(e).splitlines()[0]}")
        failed.append("status")

    print(f"\n[status, task list] {args.changes} one-step tasks one after the other, each {args.gap:g} s,"
          " on the category page")
    try:
        dom, painted = list_latencies(b, args, db, token)
        print(dist("task's EndedAt -> its row shows Finished", dom))
        print(dist("task's EndedAt -> next frame after that", painted))
    except chromium.BrowserError as e:
        print(f"  not measured: {str(e).splitlines()[0]}")
        failed.append("status list")

    print(f"\n[signin] {args.signins} times, each after a fresh page load")
    newest = db.query("SELECT description FROM group_tasks ORDER BY started_at DESC LIMIT 1")[0]["description"]
    rows = sign_in_times(b, "admin", password, args.signins, newest)
    for n, label in enumerate(['"Sign in" pressed -> shell and page heading',
                               '"Sign in" pressed -> Group tasks listing Bench',
                               '"#/tasks/Bench" -> its task list']):
        values = [row[n] for row in rows if row[n] is not None]
        print(dist(label, values) + (f"  ({len(rows) - len(values)} never shown)" if len(values) < len(rows) else ""))
        if len(values) < len(rows) and "signin" not in failed:
            failed.append("signin")


if __name__ == "__main__":
    main()
