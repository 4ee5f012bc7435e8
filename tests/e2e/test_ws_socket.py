"""The /ws endpoint against the real binary: admission, registration and presence, topics, dispatch of
inbound commands, and the hub staying up whatever a client sends."""

import asyncio
import json
import time

import pytest
import requests
import websockets

from helpers import db_session, db_user, raw_http, shipped, wait_shipped

NO_ROLE = "no-such-role"


# ------------------------------------------------------------------------------------------ helpers

def run(coro):
    return asyncio.run(asyncio.wait_for(coro, 60))


async def connect(server, token):
    return await websockets.connect(f"{server.ws_url}?auth={token}", compression=None, max_size=None,
                                    open_timeout=10, close_timeout=2, ping_interval=None)


async def send(ws, cmd, body=None, **extra):
    message = {"Cmd": cmd, **extra}
    if body is not None:
        message["Body"] = body
    await ws.send(json.dumps(message))


async def subscribe(ws, topic):
    await send(ws, 23, {"topic": topic})


async def wait_for(ws, cmd, match=None, timeout=5):
    """The first message with that Cmd (and for which match(body) holds); others are skipped."""
    deadline = time.monotonic() + timeout
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            raise AssertionError(f"no message {cmd} within {timeout}s")
        raw = await asyncio.wait_for(ws.recv(), left)
        message = json.loads(raw)
        assert list(message) == ["Cmd", "Body"], raw
        if message["Cmd"] == cmd and (match is None or match(message["Body"])):
            return message


async def collect(ws, seconds=0.5):
    """Every text frame that arrives within `seconds`, as raw text."""
    frames = []
    deadline = time.monotonic() + seconds
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return frames
        try:
            frames.append(await asyncio.wait_for(ws.recv(), left))
        except asyncio.TimeoutError:
            return frames


async def close_frame(ws, timeout=5):
    """Reads until the server's close frame; returns (code, reason, text frames seen before it)."""
    seen = []
    deadline = time.monotonic() + timeout
    try:
        while True:
            seen.append(await asyncio.wait_for(ws.recv(), deadline - time.monotonic()))
    except websockets.ConnectionClosed as closed:
        assert closed.rcvd is not None, "connection dropped without a close frame"
        return closed.rcvd.code, closed.rcvd.reason, seen


async def settle(server, substring, count, timeout=5):
    """Waits until `count` console lines contain `substring`."""
    deadline = time.monotonic() + timeout
    while True:
        found = [line for line in server.console_lines() if substring in line.get("message", "")]
        if len(found) >= count:
            return found
        if time.monotonic() > deadline:
            raise AssertionError(f"{len(found)} of {count} lines with {substring!r}\n{server.output()}")
        await asyncio.sleep(0.02)


def messages(server, substring):
    return [line["message"] for line in server.console_lines() if substring in line.get("message", "")]


def upgrade_request(path):
    return (f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
            "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n").encode()


@pytest.fixture
def env(start_server, fresh_db, log_manager):
    server = start_server(db=fresh_db, log_manager=log_manager)
    return server, fresh_db, log_manager


# --------------------------------------------------------------------------------------- admission

def test_admission_refuses_plain_requests_and_bad_auth_lengths(env):
    server, db, _ = env
    plain = raw_http(server.port, b"GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").decode("latin-1")
    assert plain.startswith("HTTP/1.1 426 ") and plain.endswith("Upgrade Required"), plain

    for query in ["", "?auth=", "?auth=" + "a" * 35, "?auth=" + "a" * 37, "?other=" + "a" * 36]:
        answer = raw_http(server.port, upgrade_request("/ws" + query)).decode("latin-1")
        assert answer.startswith("HTTP/1.1 401 ") and answer.endswith("Unauthorized"), (query, answer)

    answer = raw_http(server.port, upgrade_request("/ws?auth=" + "a" * 36)).decode("latin-1")
    assert answer.startswith("HTTP/1.1 101 "), answer


def test_unknown_session_is_closed_with_4001_first_and_never_registered(env):
    server, db, log_manager = env
    user = db_user(db, "watcher", "pw-123456", NO_ROLE)
    token = db_session(db, user)

    async def scenario():
        watcher = await connect(server, token)
        assert (await wait_for(watcher, 2))["Body"] == 1
        stranger = await connect(server, "x" * 8 + "-" + "y" * 27)
        code, reason, before = await close_frame(stranger)
        assert (code, reason, before) == (4001, "", [])  # payload exactly 0x0F 0xA1
        await stranger.wait_closed()
        # Neither its arrival nor its end reached the registered client.
        assert await collect(watcher, 0.5) == []
        await watcher.close()

    run(scenario())
    wait_shipped(log_manager, f"User {user} has gone offline", 1)

    # The event to wait for: a later user's going offline is logged after anything the hub did for the
    # watcher and the stranger before.
    marker = db_user(db, "marker", "pw-123456", NO_ROLE)
    marker_token = db_session(db, marker)

    async def mark():
        ws = await connect(server, marker_token)
        await wait_for(ws, 2)
        await ws.close()

    run(mark())
    wait_shipped(log_manager, f"User {marker} has gone offline", 1)
    offline = [e for e in shipped(log_manager) if "has gone offline" in e]
    assert len(offline) == 2, offline
    assert len([e for e in offline if f"User {user} has gone offline" in e]) == 1


def test_expired_session_is_closed_deleted_and_still_reported_offline(env):
    server, db, log_manager = env
    watcher_id = db_user(db, "watcher", "pw-123456", NO_ROLE)
    expired_id = db_user(db, "late", "pw-123456", NO_ROLE)
    watcher_token = db_session(db, watcher_id)
    expired_token = db_session(db, expired_id, expires_in=-1)

    async def scenario():
        watcher = await connect(server, watcher_token)
        await wait_for(watcher, 2)
        await subscribe(watcher, "/users")
        await settle(server, "Subscribing session", 1)
        late = await connect(server, expired_token)
        # A command sent right away comes after the registration that closed the connection: the hub
        # ignores it, or the reader (which keeps nothing once the close frame is queued) drops it.
        await subscribe(late, "/users")
        code, _, before = await close_frame(late)
        assert code == 4001 and before == []
        await late.wait_closed()
        frames = [json.loads(f) for f in await collect(watcher, 1.0)]
        # Nothing at its registration; at its end: the count, and the user's presence as offline.
        assert [f["Cmd"] for f in frames] == [2, 39], frames
        assert frames[0]["Body"] == 1
        assert frames[1]["Body"]["UserId"] == expired_id and frames[1]["Body"]["ConnectionStatus"] == 0
        assert not frames[1]["Body"]["LastOnline"].startswith("0001-")
        await watcher.close()

    run(scenario())
    assert db.query("SELECT id FROM user_sessions WHERE user_id = %s", (expired_id,)) == []
    assert db.query("SELECT last_online FROM users WHERE id = %s", (expired_id,))[0]["last_online"]
    # Only the watcher ever subscribed.
    assert len(messages(server, "Subscribing session")) == 1
    wait_shipped(log_manager, f"User {expired_id} has gone offline", 1)
    assert not any(f"User {expired_id} has come online" in e for e in shipped(log_manager))


# ---------------------------------------------------------------------------------------- presence

def test_presence_of_a_user_with_two_pages(env):
    server, db, log_manager = env
    watcher_id = db_user(db, "watcher", "pw-123456", NO_ROLE)
    alice_id = db_user(db, "alice", "pw-123456", NO_ROLE)
    watcher_token = db_session(db, watcher_id)
    alice_token = db_session(db, alice_id)

    async def scenario():
        watcher = await connect(server, watcher_token)
        await subscribe(watcher, "/users")
        await settle(server, "Subscribing session", 1)
        page1 = await connect(server, alice_token)
        assert (await wait_for(watcher, 2, lambda count: count == 2))["Body"] == 2
        online = await wait_for(watcher, 39)
        assert online["Body"] == {"UserId": alice_id, "ConnectionStatus": 1,
                                  "LastOnline": "0001-01-01T00:00:00Z"}
        assert (await wait_for(page1, 2))["Body"] == 2  # the new connection counts itself

        page2 = await connect(server, alice_token)
        assert (await wait_for(watcher, 2))["Body"] == 3
        assert (await wait_for(watcher, 39))["Body"]["ConnectionStatus"] == 1

        await page1.close()
        assert (await wait_for(watcher, 2))["Body"] == 2
        still = await wait_for(watcher, 39)
        assert still["Body"]["ConnectionStatus"] == 1
        assert not still["Body"]["LastOnline"].startswith("0001-")

        await page2.close()
        assert (await wait_for(watcher, 2))["Body"] == 1
        gone = await wait_for(watcher, 39)
        assert gone["Body"]["UserId"] == alice_id and gone["Body"]["ConnectionStatus"] == 0
        await watcher.close()

    run(scenario())
    session = db.query("SELECT last_used, expires_at, TIMESTAMPDIFF(SECOND, NOW(3), expires_at) AS left_s"
                       " FROM user_sessions WHERE user_id = %s", (alice_id,))[0]
    assert session["last_used"] is not None and 604700 < session["left_s"] <= 604800
    wait_shipped(log_manager, f"User {alice_id} has gone offline", 2)
    assert len([e for e in shipped(log_manager) if f"User {alice_id} has come online" in e]) == 2


def test_session_list_goes_to_the_users_other_sessions_on_the_profile_page(env):
    server, db, _ = env
    alice_id = db_user(db, "alice", "pw-123456", NO_ROLE)
    first = db_session(db, alice_id, user_agent="browser one")
    second = db_session(db, alice_id, user_agent="browser two")
    ids = {row["user_agent"]: row["id_for_deletion"]
           for row in db.query("SELECT user_agent, id_for_deletion FROM user_sessions")}

    async def scenario():
        profile = await connect(server, first)
        await subscribe(profile, "/user-profile")
        other_page = await connect(server, first)  # same session, not on the profile page
        await subscribe(other_page, "/users")
        await settle(server, "Subscribing session", 2)

        newcomer = await connect(server, second)
        await subscribe(newcomer, "/user-profile")
        listed = await wait_for(profile, 9)
        by_agent = {s["UserAgent"]: s for s in listed["Body"]}
        assert set(by_agent) == {"browser one", "browser two"}
        for agent, entry in by_agent.items():
            assert list(entry) == ["IdForDeletion", "UserAgent", "ConnectionStatus", "LastUsed", "ExpiresAt"]
            assert entry["IdForDeletion"] == ids[agent] and entry["ConnectionStatus"] == 1
        assert first not in json.dumps(listed) and second not in json.dumps(listed)

        await newcomer.close()
        after = await wait_for(profile, 9)
        assert {s["UserAgent"]: s["ConnectionStatus"] for s in after["Body"]} == {
            "browser one": 1, "browser two": 0}
        assert 9 not in [json.loads(f)["Cmd"] for f in await collect(other_page, 0.3)]
        await profile.close()
        await other_page.close()

    run(scenario())


# ------------------------------------------------------------------------------------------ topics

def test_topics_match_by_prefix_and_each_page_keeps_its_own(env):
    server, db, _ = env
    alice_id = db_user(db, "alice", "pw-123456", NO_ROLE)
    bob_id = db_user(db, "bob", "pw-123456", NO_ROLE)
    alice = db_session(db, alice_id)
    bob = db_session(db, bob_id)

    async def scenario():
        # Two pages of one session subscribe to different topics; others test the prefix rule.
        topics = ["/users", "/user-profile", "/users/details", "/user", "/Users", "/users2"]
        pages = {}
        for topic in topics:
            pages[topic] = await connect(server, alice)
            await subscribe(pages[topic], topic)
        idle = await connect(server, alice)
        await settle(server, "Subscribing session", len(topics))

        bob_page = await connect(server, bob)  # message 39 for bob goes to "/users"
        got = {t: [json.loads(f)["Cmd"] for f in await collect(ws, 0.6)] for t, ws in pages.items()}
        for topic in ["/users", "/users/details", "/users2"]:
            assert 39 in got[topic], (topic, got)
        for topic in ["/user-profile", "/user", "/Users"]:
            assert 39 not in got[topic], (topic, got)
        assert all(2 in cmds for cmds in got.values())
        assert {json.loads(f)["Cmd"] for f in await collect(idle, 0.2)} == {2}

        # A second session of alice: message 9 reaches the profile page only.
        second = db_session(db, alice_id)
        newcomer = await connect(server, second)
        profile = await wait_for(pages["/user-profile"], 9)
        assert len(profile["Body"]) == 2
        assert 9 not in [json.loads(f)["Cmd"] for f in await collect(pages["/users"], 0.3)]

        # Re-subscribing moves a page to its new topic.
        await subscribe(pages["/user-profile"], "/users")
        await settle(server, "Subscribing session", len(topics) + 1)
        await bob_page.close()
        assert (await wait_for(pages["/user-profile"], 39))["Body"]["UserId"] == bob_id
        for ws in [*pages.values(), idle, newcomer]:
            await ws.close()

    run(scenario())
    assert messages(server, "Received subscribe to topic: ")


# ---------------------------------------------------------------------------------------- dispatch

def test_refused_command_answers_each_connection_of_the_session_once(env):
    server, db, _ = env
    alice_id = db_user(db, "alice", "pw-123456", NO_ROLE)
    session = db_session(db, alice_id)
    other_session = db_session(db, alice_id)

    async def scenario():
        page1 = await connect(server, session)
        page2 = await connect(server, session)
        elsewhere = await connect(server, other_session)
        for ws in (page1, page2, elsewhere):
            await collect(ws, 0.3)

        await send(page1, 13, {"UserId": alice_id})  # all_users.action.delete_user
        await send(page1, 4, {"category": "Demo"})  # group_tasks.overview.demo.reload_group_config
        await send(page1, 13)  # refused whatever the body holds
        await send(page1, 4, {"Category": "Demo"})  # no "category": not acted on, no answer
        refusal = '{"Cmd":25,"Body":null}'
        assert await collect(page1, 0.8) == [refusal] * 3
        assert await collect(page2, 0.1) == [refusal] * 3
        assert await collect(elsewhere, 0.1) == []
        for ws in (page1, page2, elsewhere):
            await ws.close()

    run(scenario())
    assert db.query("SELECT id FROM users WHERE id = %s", (alice_id,))
    assert messages(server, 'Ignoring command 4: body key "category" is missing or not a string')


def test_hub_survives_malformed_and_unknown_messages(start_server, fresh_db):
    server = start_server(db=fresh_db, dotenv={"DEBUG": "true"})
    alice_id = db_user(fresh_db, "alice", "pw-123456", NO_ROLE)
    bob_id = db_user(fresh_db, "bob", "pw-123456", NO_ROLE)
    alice = db_session(fresh_db, alice_id)
    bob = db_session(fresh_db, bob_id)

    async def scenario():
        ws = await connect(server, alice)
        await collect(ws, 0.2)
        for cmd in [0, 17, 30, 99, -1]:
            await send(ws, cmd, {"x": 1})
        for bad in ['{"Cmd":"23","Body":{"topic":"/users"}}', '{"Cmd":1.5}',
                    '{"Cmd":23,"Body":["topic"]}', '{"Cmd":23,', "not json", "[]",
                    '{"Cmd":23,"Body":' + "[" * 10000 + "]" * 10000 + "}"]:
            await ws.send(bad)
        await ws.send(b"\x00\x01binary")
        await send(ws, 23, {"topic": 5})  # wrong JSON type
        await send(ws, 12, {"Username": "x", "Password": "c2VjcmV0LXB3"})  # refused, but logged first
        await ws.send('{"cmd":23,"body":{"topic":"/users"}}')  # lower-case envelope keys
        await settle(server, "Subscribing session", 1)

        other = await connect(server, bob)
        assert (await wait_for(ws, 39))["Body"]["UserId"] == bob_id
        assert (await wait_for(other, 2))["Body"] == 2
        await ws.close()
        await other.close()

    run(scenario())
    assert len(messages(server, "Received unknown message: ")) == 5
    assert len(messages(server, "Failed to unmarshal received msg, err: ")) == 7
    assert messages(server, "websocket message received of type 2")
    assert messages(server, 'Ignoring command 23: body key "topic" is missing or not a string')
    received = messages(server, "Received message: ")
    assert any('"Username":"x"' in line for line in received)
    assert "c2VjcmV0LXB3" not in server.stderr()


def test_burst_from_one_client_reaches_the_hub_in_order(env):
    server, db, _ = env
    alice_id = db_user(db, "alice", "pw-123456", NO_ROLE)
    token = db_session(db, alice_id)
    topics = [f"/burst/{i}" for i in range(300)]

    async def scenario():
        ws = await connect(server, token)
        for topic in topics:
            await subscribe(ws, topic)
        await settle(server, "Subscribing session", len(topics), timeout=20)
        await ws.close()

    run(scenario())
    seen = [line.rsplit(" to topic ", 1)[1] for line in messages(server, "Subscribing session")]
    assert seen == topics


def test_read_err_only_for_close_codes_other_than_1001_and_drops(env):
    server, db, _ = env
    alice_id = db_user(db, "alice", "pw-123456", NO_ROLE)
    token = db_session(db, alice_id)

    async def close_with(code):
        ws = await connect(server, token)
        await wait_for(ws, 2)
        await ws.close(code)

    async def drop():
        ws = await connect(server, token)
        await wait_for(ws, 2)
        ws.transport.abort()

    async def scenario():
        await close_with(1001)
        await drop()
        await close_with(1000)
        await close_with(4000)

    run(scenario())
    time.sleep(0.5)
    lines = messages(server, "Read err: ")
    assert len(lines) == 2, lines
    assert all("1001" not in line for line in lines)


# ----------------------------------------------------------------------------------------- closing

def test_logout_closes_every_page_of_that_session_with_4002_only(env):
    server, db, _ = env
    alice_id = db_user(db, "alice", "pw-123456", NO_ROLE)
    session = db_session(db, alice_id)
    other_session = db_session(db, alice_id)

    async def scenario():
        pages = [await connect(server, session), await connect(server, session)]
        other = await connect(server, other_session)
        for ws in (*pages, other):
            await collect(ws, 0.2)
        answer = await asyncio.to_thread(
            requests.delete, server.url + "/v1/user/auth/logout", headers={"X-Authorization": session},
            timeout=10)
        assert answer.status_code < 300, answer.text
        for ws in pages:
            code, reason, _ = await close_frame(ws)
            assert (code, reason) == (4002, "")  # payload exactly 0x0F 0xA2
        # The other session stays open and sees both pages leave.
        counts = [json.loads(f)["Body"] for f in await collect(other, 1.0) if json.loads(f)["Cmd"] == 2]
        assert counts[-1] == 1, counts
        await other.close()

    run(scenario())
