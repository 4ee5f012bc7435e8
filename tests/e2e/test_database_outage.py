"""A database outage against the real binary: the server reaches MariaDB through a relay whose
connections are cut and refused, then restored. During the outage a valid session or key is asked to
come back (503, /ws close 1013), never logged out; afterwards everything works without a new login;
nothing handed out at the moment of the cut fails later."""

import asyncio
import json
import threading
import time

import pytest
import websockets

from helpers import TcpRelay, add_role, b64, db_api_key, db_session, db_user, http

KEYS = "user_profile.api_keys"


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, 120))


@pytest.fixture
def outage(start_server, fresh_db, test_db_server):
    """(server, db, relay, user id, password): the server's database connections run through `relay`."""
    with TcpRelay((test_db_server.host, test_db_server.port)) as relay:
        server = start_server(db=fresh_db, dotenv={"MARIADB_HOSTNAME": "127.0.0.1",
                                                   "MARIADB_PORT": str(relay.port)})
        role = add_role(fresh_db, sorting_order=1, permissions=[KEYS])
        user_id = db_user(fresh_db, "alice", "alice-pw", role)
        yield server, fresh_db, relay, user_id, "alice-pw"
        relay.restore()
        server.stop()  # while its database is reachable


def get_user(server, **headers):
    return http("GET", server.url + "/v1/user", headers=headers)


def login(server, username="alice", password="alice-pw", timeout=10):
    return http("POST", server.url + "/v1/user/auth/login", json={"Username": username, "Password": b64(password)},
                timeout=timeout)


async def ws_connect(server, token):
    return await websockets.connect(f"{server.ws_url}?auth={token}", compression=None, open_timeout=10,
                                    close_timeout=2, ping_interval=None)


async def first_frame(ws, timeout=10):
    """("message", cmd) for a text frame, or ("close", code) when the server closes first."""
    try:
        raw = await asyncio.wait_for(ws.recv(), timeout)
    except websockets.ConnectionClosed as closed:
        assert closed.rcvd is not None, "connection dropped without a close frame"
        return "close", closed.rcvd.code
    return "message", json.loads(raw)["Cmd"]


def until(predicate, timeout=30, step=0.05):
    """Polls predicate() until it returns a true value; returns (value, seconds waited)."""
    start = time.monotonic()
    while True:
        value = predicate()
        if value:
            return value, time.monotonic() - start
        assert time.monotonic() - start < timeout, "condition not reached"
        time.sleep(step)


def test_an_outage_asks_clients_to_come_back_and_nothing_needs_a_new_login_after_it(outage):
    server, db, relay, user_id, _ = outage
    token = db_session(db, user_id)
    key_id, key = db_api_key(db, user_id)
    assert get_user(server, **{"X-Authorization": token}).status_code == 200
    assert get_user(server, **{"X-Api-Key": key}).status_code == 200

    relay.cut()
    cut_at = time.monotonic()
    during = get_user(server, **{"X-Authorization": token})
    first_503 = time.monotonic() - cut_at
    assert during.status_code == 503, during.text
    assert during.headers["Retry-After"] == "5"
    assert during.text == "Service Unavailable"
    keyed = get_user(server, **{"X-Api-Key": key})
    assert (keyed.status_code, keyed.headers.get("Retry-After")) == (503, "5")
    refused_login = login(server)
    assert (refused_login.status_code, refused_login.headers.get("Retry-After")) == (503, "5")
    assert "Session" not in refused_login.text

    async def closed_during():
        ws = await ws_connect(server, token)
        kind, code = await first_frame(ws)
        await ws.close()
        return kind, code

    assert run(closed_during()) == ("close", 1013)

    relay.restore()
    restored_at = time.monotonic()
    # The pool heals by itself: the first request after the restore succeeds.
    after, _ = until(lambda: (r := get_user(server, **{"X-Authorization": token})).status_code == 200 and r)
    first_success = time.monotonic() - restored_at
    assert after.json()["UserId"] == user_id
    assert get_user(server, **{"X-Api-Key": key}).status_code == 200
    assert db.query("SELECT id FROM user_api_keys WHERE id = %s", (key_id,)), "a failed read deleted the key"

    async def admitted_after():
        ws = await ws_connect(server, token)
        kind, cmd = await first_frame(ws)
        await ws.close()
        return kind, cmd

    assert run(admitted_after()) == ("message", 2)
    assert login(server).status_code == 200
    print(f"\noutage timeline: first 503 {first_503 * 1000:.1f} ms after the cut, "
          f"first success {first_success * 1000:.1f} ms after the restore")


def test_logins_and_api_keys_at_the_moment_of_the_cut_never_hand_out_a_token_that_fails(outage):
    server, db, relay, user_id, _ = outage
    token = db_session(db, user_id)
    logins, keys = [], []
    stop = threading.Event()

    def log_in_repeatedly():
        while not stop.is_set():
            try:
                answer = login(server, timeout=20)
            except Exception as e:  # noqa: BLE001  (a broken answer is recorded, not raised in a thread)
                logins.append(("error", repr(e)))
                continue
            logins.append((answer.status_code, answer.json().get("Session") if answer.status_code == 200 else None))

    async def create_keys_repeatedly(ws):
        async def reader():
            async for raw in ws:
                message = json.loads(raw)
                if message["Cmd"] == 30:
                    keys.append(message["Body"]["Token"])
        read = asyncio.ensure_future(reader())
        await ws.send(json.dumps({"Cmd": 23, "Body": {"topic": "/user-profile"}}))
        sent = 0
        while not stop.is_set():
            await ws.send(json.dumps({"Cmd": 19, "Body": {"Name": f"k{sent}"}}))
            sent += 1
            await asyncio.sleep(0.01)
        await asyncio.sleep(1)
        read.cancel()
        await ws.close()
        return sent

    async def scenario():
        ws = await ws_connect(server, token)
        assert (await first_frame(ws)) == ("message", 2)
        threads = [threading.Thread(target=log_in_repeatedly) for _ in range(4)]
        for t in threads:
            t.start()
        creating = asyncio.ensure_future(create_keys_repeatedly(ws))
        # Three cuts, each while logins and key creations are in flight.
        for _ in range(3):
            await asyncio.sleep(0.7)
            relay.cut()
            await asyncio.sleep(0.5)
            relay.restore()
        await asyncio.sleep(0.7)
        stop.set()
        for t in threads:
            await asyncio.get_running_loop().run_in_executor(None, t.join)
        return await creating

    sent = run(scenario())
    statuses = {status for status, _ in logins}
    assert statuses <= {200, 500, 503}, logins
    assert statuses & {500, 503}, "no login met the outage"
    tokens = [session for status, session in logins if status == 200]
    assert tokens and sent > 0 and keys, (logins, sent, keys)
    # Every token and key that was handed out works now that the database is back.
    for session in tokens:
        answer = get_user(server, **{"X-Authorization": session})
        assert answer.status_code == 200, (session, answer.status_code)
    for api_key in keys:
        answer = get_user(server, **{"X-Api-Key": api_key})
        assert answer.status_code == 200, (api_key, answer.status_code)
    stored = db.query("SELECT COUNT(*) AS n FROM user_api_keys WHERE user_id = %s", (user_id,))[0]["n"]
    assert stored >= len(keys)


def test_a_step_that_ends_during_an_outage_is_stored_when_the_database_returns_and_the_next_step_runs(
        start_server, fresh_db, test_db_server, tmp_path):
    from grouptasks_common import TOPIC, Client, collect_until, start_task, task_ended, write_group
    from admin_common import add_user

    go = tmp_path / "go"
    workdir = tmp_path / "srv"
    groups = workdir / "groupTasks/groups"
    groups.mkdir(parents=True)
    # Step 1 runs until the test lets it end, while the database is away.
    write_group(groups, "waits", [
        {"script": f"""
            import os, time
            while not os.path.exists({str(go)!r}):
                time.sleep(0.02)
            print('first result')
        """},
        {"script": "print('second')"},
    ])
    with TcpRelay((test_db_server.host, test_db_server.port)) as relay:
        server = start_server(db=fresh_db, workdir=workdir, dotenv={"MARIADB_HOSTNAME": "127.0.0.1",
                                                                   "MARIADB_PORT": str(relay.port)})
        role = fresh_db.query("SELECT id FROM roles WHERE master = 1 ORDER BY sorting_order LIMIT 1")[0]["id"]
        _, token = add_user(fresh_db, "runner", role)

        async def scenario():
            client = await Client.open(server, token, TOPIC)
            task_id = await start_task(client, "waits")
            until(lambda: fresh_db.query("SELECT status FROM group_task_steps WHERE group_tasks_id = %s",
                                         (task_id,)), timeout=15)
            relay.cut()
            go.write_text("")
            # The step ends now: its outcome cannot be stored and waits in the server, for longer than
            # one wait between tries.
            await asyncio.get_running_loop().run_in_executor(
                None, lambda: server.wait_log("Database unavailable for step", timeout=15))
            await asyncio.sleep(3)
            relay.restore()
            messages = await collect_until(client, task_ended(task_id, 1), timeout=30)
            return task_id, messages

        task_id, messages = run(scenario())
        steps = fresh_db.query("SELECT step, status, log FROM group_task_steps WHERE group_tasks_id = %s ORDER BY step",
                               (task_id,))
        assert [(s["step"], s["status"], s["log"]) for s in steps] == [(1, 1, "first result\n"), (2, 1, "second\n")]
        assert fresh_db.query("SELECT status FROM group_tasks WHERE id = %s", (task_id,))[0]["status"] == 1
        # The page was told of step 1's end once it was stored, then of step 2.
        ends = [(m["Body"]["Step"], m["Body"]["Status"]) for m in messages
                if m["Cmd"] == 5 and m["Body"].get("GroupTasksId") == task_id and m["Body"]["Status"] != 2]
        assert ends == [(1, 1), (2, 1)], messages
        server.stop()


def avatar_upload():
    boundary = "xXbOuNdArYx"
    body = (f'--{boundary}\r\nContent-Disposition: form-data; name="file"; filename="me.png"\r\n'
            f"Content-Type: image/png\r\n\r\n").encode() + b"\x89PNG" + f"\r\n--{boundary}--\r\n".encode()
    return {"data": body, "headers": {"Content-Type": f"multipart/form-data; boundary={boundary}"}}


# (method, path, request options, status once the database is back, console line of the handler's failed read)
ROUTES_THAT_READ = [
    ("GET", "/v1/user", {}, 200, "Failed to read user"),
    ("GET", "/v1/user/profile", {}, 200, "Failed to read user"),
    ("GET", "/v1/users", {}, 200, "Failed to read user"),
    ("GET", "/v1/notifications", {}, 200, "Failed to read the notifications of user"),
    ("GET", "/v1/lmsc", {}, 200, "Failed to read the log manager server connections"),
    ("POST", "/v1/user/avatar", avatar_upload(), 200, "Failed to read the avatar of user"),
    # Their permission check reads first: the answer is the same 503.
    ("GET", "/v1/adminarea/roles", {}, 200, None),
    ("GET", "/v1/grouptasks/Ops?page=1", {}, 200, None),
    ("POST", "/v1/grouptasks/Ops/cancel/00000000-0000-4000-8000-000000000000", {}, 404, None),
    ("GET", "/v1/equipment/documentation/1/00000000-0000-4000-8000-000000000000", {}, 200, None),
]


def test_a_known_session_during_an_outage_gets_503_from_each_route_that_reads_and_the_route_works_after(
        start_server, fresh_db, test_db_server):
    with TcpRelay((test_db_server.host, test_db_server.port)) as relay:
        server = start_server(db=fresh_db, dotenv={"MARIADB_HOSTNAME": "127.0.0.1",
                                                   "MARIADB_PORT": str(relay.port)})
        role = add_role(fresh_db, sorting_order=1, permissions=[
            "admin_area.roles.update_role", "group_tasks.overview.ops.view", "group_tasks.overview.ops.new_task",
            "equipment_documentation.view"])
        user_id = db_user(fresh_db, "alice", "alice-pw", role)
        fresh_db.query("INSERT INTO notifications (id, type, user_id, title, created_at) "
                       "VALUES (UUID(), 1, %s, 'hello', NOW(3))", (user_id,))
        token = db_session(fresh_db, user_id)
        for method, path, options, status, handler_line in ROUTES_THAT_READ:
            def request():
                options_headers = options.get("headers", {})
                return http(method, server.url + path, data=options.get("data"),
                            headers={"X-Authorization": token, **options_headers})

            # The session was read a moment ago: the access check admits from memory and the handler
            # meets the outage itself.
            assert get_user(server, **{"X-Authorization": token}).status_code == 200
            relay.cut()
            during = request()
            assert (during.status_code, during.headers.get("Retry-After"), during.text) == \
                (503, "5", "Service Unavailable"), (path, during.text)
            if handler_line:
                server.wait_log(handler_line)
            relay.restore()
            # A list, since an answer of 400 or more is false.
            (after,), _ = until(lambda: (r := request()).status_code != 503 and [r])
            assert after.status_code == status, (path, after.status_code, after.text)
        assert "Access check could not read the database" not in server.stderr(), \
            "a request was refused by the access check, not by its handler"
        server.stop()
