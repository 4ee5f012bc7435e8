"""The administration part of the web console benchmark (run by web.py): first load of the "Roles" page
with many roles and the full permission catalogue and of the "Users" page with many users, and whether
the Users page stays responsive while presence messages (39) arrive at a steady rate.

Set-up, straight into the database of the running server: `roles` roles (display names "Bench role
001", ...), each holding every permission the master role holds (so the catalogue and every role's
list are full; the extra categories web.py wrote make the catalogue longer), and `users` users
("bench-user-0001", ...) spread over those roles. Presence: `presence_users` of them get a session;
the driver opens a WebSocket for one of them every 2/rate seconds, waits for the server's first
message, keeps it open briefly and closes it, so each cycle makes the server send 39 twice (online,
then offline) to every connection on the topic "/users". A monitoring socket on "/users" counts what
was really sent.

Measured on the page's clock after a fresh page load (performance.now() = ms since navigation start),
with a script the browser runs before the console's own (Page.addScriptToEvaluateOnNewDocument):
- list shown: the heading is the page's name and <main> names a seeded role / user; the next
  animation frame after that is the figure;
- interactive: the end of the last long task (PerformanceObserver 'longtask', > 50 ms) up to the
  moment the page had been quiet for `quiet_ms`, or the list-shown time if that is later — the idea
  of time to interactive without the network half; goal under 500 ms;
- during the presence storm: long tasks (count, longest; goal: none over 200 ms) and the largest lag of
  a 20 ms timer (how long a click would have waited at worst), and how many 39 the page's socket got.
"""

import asyncio
import contextlib
import hashlib
import json
import time
import uuid

import websockets

from helpers import bcrypt_hash, new_session_token

GOAL_INTERACTIVE_MS = 500
GOAL_LONGEST_TASK_MS = 200

# Runs before the console's scripts on every page load of the tab while installed.
PROBE_JS = r"""
(() => {
  const bench = window.__bench = {shown: null, painted: null, longtasks: [], presence: 0, lag: 0};
  try {
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) bench.longtasks.push([e.startTime, e.duration]);
    }).observe({type: "longtask", buffered: true});
  } catch (e) { bench.noLongtask = String(e); }
  const Native = window.WebSocket;
  window.WebSocket = class extends Native {
    constructor(...args) {
      super(...args);
      this.addEventListener("message", (e) => {
        if (typeof e.data === "string" && /"Cmd":\s*39\b/.test(e.data)) bench.presence++;
      });
    }
  };
  const wanted = __WANTED__;
  const check = () => {
    if (bench.shown !== null) return;
    const main = document.querySelector("main");
    const h1 = main && main.querySelector("h1");
    if (!h1 || h1.textContent.trim() !== wanted.heading || !main.textContent.includes(wanted.name)) return;
    bench.shown = performance.now();
    requestAnimationFrame(() => { bench.painted = performance.now(); });
  };
  new MutationObserver(check).observe(document, {subtree: true, childList: true, characterData: true});
})();
"""

# Starts watching responsiveness from now: long tasks and the lag of a 20 ms timer.
STORM_START_JS = r"""
const bench = window.__bench;
bench.storm = {longtasks: [], lag: 0, presence0: bench.presence, t0: performance.now()};
bench.stormObserver = new PerformanceObserver((list) => {
  for (const e of list.getEntries()) bench.storm.longtasks.push([e.startTime, e.duration]);
});
bench.stormObserver.observe({type: "longtask"});
let last = performance.now();
bench.stormTimer = setInterval(() => {
  const now = performance.now();
  bench.storm.lag = Math.max(bench.storm.lag, now - last - 20);
  last = now;
}, 20);
"""

STORM_END_JS = r"""
const bench = window.__bench;
clearInterval(bench.stormTimer);
bench.stormObserver.disconnect();
return {longtasks: bench.storm.longtasks, lag: bench.storm.lag, presence: bench.presence - bench.storm.presence0,
        ms: performance.now() - bench.storm.t0};
"""


def seed(db, admin_token, http_get, roles, users, presence_users):
    """Inserts the roles and users; returns the tokens of the users that take part in the presence storm."""
    permissions = http_get("/v1/user", admin_token)["Permissions"]
    role_ids = [str(uuid.uuid4()) for _ in range(roles)]
    with db.connect() as conn, conn.cursor() as cur:
        cur.executemany(
            "INSERT INTO roles (id, master, display_name, description, sorting_order, updated_at, created_at)"
            " VALUES (%s, 0, %s, %s, %s, NOW(3), NOW(3))",
            [(rid, f"Bench role {n:03}", f"Role {n} of the benchmark", n + 1) for n, rid in enumerate(role_ids, 1)])
        cur.executemany("INSERT INTO role_permissions (role_id, permission_id) VALUES (%s, %s)",
                        [(rid, p) for rid in role_ids for p in permissions])
        digest = bcrypt_hash("bench-password")
        user_rows = [(str(uuid.uuid4()), role_ids[n % roles], f"bench-user-{n + 1:04}", f"u{n + 1}@bench.test", digest)
                     for n in range(users)]
        for start in range(0, users, 1000):
            cur.executemany(
                "INSERT INTO users (id, role_id, avatar, username, email, password, deactivated, updated_at,"
                " created_at) VALUES (%s, %s, '', %s, %s, %s, 0, NOW(3), NOW(3))", user_rows[start:start + 1000])
        tokens = [new_session_token() for _ in range(min(presence_users, users))]
        cur.executemany(
            "INSERT INTO user_sessions (id, id_for_deletion, user_id, user_agent, expires_at)"
            " VALUES (%s, %s, %s, 'bench', DATE_ADD(NOW(3), INTERVAL 1 DAY))",
            [(hashlib.sha256(t.encode()).hexdigest(), str(uuid.uuid4()), user_rows[n][0]) for n, t in enumerate(tokens)])
    return permissions, tokens


@contextlib.contextmanager
def probe(b, heading, name):
    """While active, every page load of the tab runs PROBE_JS first, watching for `heading` and `name`."""
    source = PROBE_JS.replace("__WANTED__", json.dumps({"heading": heading, "name": name}))
    script = b.driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": source})["identifier"]
    try:
        yield
    finally:
        deadline = time.monotonic() + 60
        while True:
            try:
                b.driver.execute_cdp_cmd("Page.removeScriptToEvaluateOnNewDocument", {"identifier": script})
                break
            except Exception:  # noqa: BLE001  (a renderer still busy times out; later loads are off then)
                if time.monotonic() > deadline:
                    break
                time.sleep(1)


def first_load(b, hash_, heading, name, rounds, quiet_ms):
    """Per round (fresh page load): (list shown ms, interactive ms, longest task during load ms, tasks);
    list shown None when the page never showed it."""
    rows = []
    with probe(b, heading, name):
        for _ in range(rounds):
            b.open(hash_)
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline:
                state = b.driver.execute_script("return window.__bench")
                if state and state["painted"] is not None:
                    break
                time.sleep(0.05)
            # Quiet: no long task ends within quiet_ms of now.
            while time.monotonic() < deadline:
                state = b.driver.execute_script(
                    "return Object.assign({now: performance.now()}, window.__bench)")
                ends = [s + d for s, d in state["longtasks"]]
                if state["now"] - max(ends + [state["painted"] or 0]) >= quiet_ms:
                    break
                time.sleep(0.1)
            painted = state["painted"]
            ends = [s + d for s, d in state["longtasks"]]
            longest = max([d for _, d in state["longtasks"]] + [0])
            interactive = None if painted is None else max([painted] + ends)
            rows.append((painted, interactive, longest, len(state["longtasks"])))
    return rows


async def _presence_storm(ws_url, tokens, admin_token, rate, seconds):
    """Connects and disconnects the tokens' users so that `rate` messages 39 a second are due; returns
    (cycles started, cycles that failed, messages 39 the monitor received, seconds)."""
    monitor = await websockets.connect(f"{ws_url}?auth={admin_token}", open_timeout=10, close_timeout=2,
                                       ping_interval=None, max_size=None)
    await monitor.send(json.dumps({"Cmd": 23, "Body": {"topic": "/users"}}))
    counted = 0
    failed = 0

    async def count():
        nonlocal counted
        try:
            async for raw in monitor:
                if json.loads(raw).get("Cmd") == 39:
                    counted += 1
        except websockets.ConnectionClosed:
            pass

    async def cycle(token):
        nonlocal failed
        try:
            async with websockets.connect(f"{ws_url}?auth={token}", open_timeout=10, close_timeout=2,
                                          ping_interval=None, max_size=None) as ws:
                await asyncio.wait_for(ws.recv(), 10)
                await asyncio.sleep(0.1)
        except Exception:  # noqa: BLE001  (counted; the figure says how many)
            failed += 1

    await asyncio.sleep(0.3)
    counter = asyncio.create_task(count())
    gap = 2.0 / rate
    cycles = int(rate * seconds / 2)
    start = time.monotonic()
    tasks = []
    for n in range(cycles):
        delay = start + n * gap - time.monotonic()
        if delay > 0:
            await asyncio.sleep(delay)
        tasks.append(asyncio.create_task(cycle(tokens[n % len(tokens)])))
    await asyncio.gather(*tasks)
    elapsed = time.monotonic() - start
    await asyncio.sleep(0.5)
    await monitor.close()
    await counter
    return cycles, failed, counted, elapsed


def presence_storm(b, ws_url, tokens, admin_token, rate, seconds):
    """Returns (cycles, failed cycles, 39 counted, seconds, the page's figures or None when the page did
    not answer within a minute after the storm, and the seconds it took to answer)."""
    b.driver.execute_script(STORM_START_JS)
    cycles, failed, counted, elapsed = asyncio.run(_presence_storm(ws_url, tokens, admin_token, rate, seconds))
    ended = time.monotonic()
    page = None
    while page is None and time.monotonic() - ended < 60:
        try:
            page = b.driver.execute_script(STORM_END_JS)
        except Exception:  # noqa: BLE001  (a renderer still busy with the backlog times out)
            time.sleep(1)
    return cycles, failed, counted, elapsed, page, time.monotonic() - ended


def run(b, db, args, admin_token, http_get, dist, failed):
    """The [admin] part; appends to `failed` what missed its goal or could not be measured."""
    print(f"\n[admin] {args.roles} roles with every permission, {args.users} users; set-up in the database")
    t = time.monotonic()
    permissions, tokens = seed(db, admin_token, http_get, args.roles, args.users, args.presence_users)
    print(f"  set-up took {time.monotonic() - t:.1f} s; catalogue: {len(permissions)} permissions "
          f"({sum(1 for p in permissions if p.startswith('group_tasks.overview.'))} of categories)")

    pages = [("Roles", "/admin/roles", "Bench role 001"), ("Users", "/admin/users", "bench-user-0001"),
             ("Online users", "/users", "bench-user-0001")]
    for heading, hash_, name in pages:
        rows = first_load(b, hash_, heading, name, args.loads, args.quiet_ms)
        shown = [r[0] for r in rows if r[0] is not None]
        print(f"  {heading} page ({hash_}), {args.loads} fresh page loads:")
        if len(shown) < len(rows):
            print(f"    list not shown in {len(rows) - len(shown)} of {len(rows)} loads (heading {heading!r} "
                  f"with {name!r} in <main>): not measured")
            failed.append(f"admin-{heading.lower().replace(' ', '-')}")
            continue
        interactive = [r[1] for r in rows]
        print(dist("  navigation -> list shown (next frame)", shown))
        print(dist("  navigation -> interactive", interactive))
        print(dist("  longest task during the load", [r[2] for r in rows]))
        listed = b.driver.execute_script(
            "const t = document.querySelector('main').textContent; return arguments[0].filter((n) => t.includes(n)).length;",
            [f"Bench role {n:03}" for n in range(1, args.roles + 1)] if heading == "Roles"
            else [f"bench-user-{n:04}" for n in range(1, args.users + 1)])
        print(f"    seeded {'roles' if heading == 'Roles' else 'users'} named on the page after the load: {listed}")
        print(f"    goal: interactive under {GOAL_INTERACTIVE_MS} ms (p50 {'met' if sorted(interactive)[len(interactive) // 2] < GOAL_INTERACTIVE_MS else 'MISSED'})")
        if max(interactive) >= GOAL_INTERACTIVE_MS:
            failed.append(f"admin-{heading.lower().replace(' ', '-')}-interactive")

    for heading, hash_ in (("Users", "/admin/users"), ("Online users", "/users")):
        storm(b, args, admin_token, tokens, heading, hash_, failed)


def storm(b, args, admin_token, tokens, heading, hash_, failed):
    """The presence storm with one page open; appends to `failed` when the page missed the goal."""
    tag = "admin-presence" if heading == "Users" else "online-users-presence"
    print(f"\n  presence: {args.presence_rate} messages 39 a second for {args.presence_seconds:g} s, {heading} page open")
    with probe(b, heading, "bench-user-0001"):
        b.open(hash_)
        try:
            b.heading(heading, timeout=30)
        except AssertionError:
            print(f"    the {heading} page did not show its heading: not measured")
            failed.append(tag)
            return
        time.sleep(1)
        cycles, bad, counted, elapsed, page, answered = presence_storm(
            b, f"ws://127.0.0.1:{args.port}/ws", tokens, admin_token, args.presence_rate, args.presence_seconds)
    print(f"    connect/close cycles: {cycles} in {elapsed:.1f} s ({bad} failed); messages 39 sent to '/users': "
          f"{counted} ({counted / elapsed:.0f}/s)")
    if page is None:
        print("    the page did not answer the driver for 60 s after the storm: unresponsive (goal MISSED)")
        failed.append(tag)
        return
    tasks = [d for _, d in page["longtasks"]]
    print(f"    received by the page's socket: {page['presence']}; the page answered {answered:.1f} s after the "
          f"storm ended")
    print(f"    long tasks (> 50 ms) while they arrived: {len(tasks)}, longest {max(tasks + [0]):.0f} ms; "
          f"largest lag of a 20 ms timer: {page['lag']:.0f} ms")
    print(f"    goal: no long task over {GOAL_LONGEST_TASK_MS} ms "
          f"({'met' if max(tasks + [0]) <= GOAL_LONGEST_TASK_MS else 'MISSED'})")
    if max(tasks + [0]) > GOAL_LONGEST_TASK_MS:
        failed.append(tag)
