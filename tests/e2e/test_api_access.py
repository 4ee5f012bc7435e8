"""Admission of /v1 requests by session token or API key, against the real binary and MariaDB."""

import asyncio
import json
import time
import uuid

import pytest
import websockets

from helpers import (add_role, db_api_key, db_session, db_user, http, new_session_token, stored_api_key,
                     wait_shipped)

KEYS = "user_profile.api_keys"


# ------------------------------------------------------------------------------------------ helpers

def add_api_key(db, user_id, usage_count=0):
    return db_api_key(db, user_id, usage_count=usage_count)


def get_user(server, **headers):
    return http("GET", server.url + "/v1/user", headers={k.replace("_", "-"): v for k, v in headers.items()})


def key_row(db, key_id):
    rows = db.query("SELECT usage_count, last_used FROM user_api_keys WHERE id = %s", (key_id,))
    return rows[0] if rows else None


async def open_profile_page(server, token):
    ws = await websockets.connect(f"{server.ws_url}?auth={token}", open_timeout=10, close_timeout=2,
                                  ping_interval=None)
    await ws.send(json.dumps({"Cmd": 23, "Body": {"topic": "/user-profile"}}))
    deadline = time.monotonic() + 5
    while not any("to topic /user-profile" in line.get("message", "") for line in server.console_lines()):
        assert time.monotonic() < deadline, server.output()
        await asyncio.sleep(0.02)
    return ws


async def messages_of(ws, cmd, count, timeout=5):
    found = []
    deadline = time.monotonic() + timeout
    while len(found) < count:
        message = json.loads(await asyncio.wait_for(ws.recv(), deadline - time.monotonic()))
        if message["Cmd"] == cmd:
            found.append(message["Body"])
    return found


@pytest.fixture
def env(start_server, fresh_db, log_manager):
    server = start_server(db=fresh_db, log_manager=log_manager)
    role = add_role(fresh_db, sorting_order=1, permissions=[KEYS])
    alice = db_user(fresh_db, "alice", "alice-pw", role)
    return server, fresh_db, log_manager, alice


# ------------------------------------------------------------------------------------------- tests

def test_header_lengths_choose_between_session_and_api_key(env):
    server, db, _, alice = env
    session = db_session(db, alice)
    key_id, key = add_api_key(db, alice)
    unknown = new_session_token()

    cases = [  # X-Authorization, X-Api-Key, status, admitted by the key
        (None, None, 401, False),
        ("", "", 401, False),
        (session, None, 200, False),
        (session, "not-a-key", 200, False),
        (session[:35], key, 200, True),
        (session + "x", key, 200, True),
        (session[:35], None, 401, False),
        (session + "x", None, 401, False),
        (None, key, 200, True),
        (unknown, key, 401, False),   # a 36-byte session header is never passed over to the key
        (None, key[:35], 401, False),
        (None, key + "x", 401, False),
        (None, unknown, 401, False),
    ]
    for auth, api_key, status, by_key in cases:
        before = key_row(db, key_id)["usage_count"]
        headers = {k: v for k, v in (("X-Authorization", auth), ("X-Api-Key", api_key)) if v is not None}
        answer = http("GET", server.url + "/v1/user", headers=headers)
        label = (auth and len(auth), api_key and len(api_key))
        assert answer.status_code == status, label
        assert key_row(db, key_id)["usage_count"] == before + (1 if by_key else 0), label
        if status == 401:
            assert answer.text == "Unauthorized", label
            assert answer.headers["Content-Type"].startswith("text/plain"), label
        else:
            assert answer.json()["UserId"] == alice, label


def test_session_token_must_match_exactly_and_be_unexpired(env):
    server, db, _, alice = env
    token = db_session(db, alice)
    expired = db_session(db, alice, expires_in=-5)
    expires_before = db.query("SELECT expires_at FROM user_sessions")

    assert get_user(server, X_Authorization=token).status_code == 200
    assert get_user(server, X_Authorization=token.swapcase()).status_code == 401
    assert get_user(server, X_Authorization=expired).status_code == 401
    # An HTTP request neither renews nor removes a session.
    assert db.query("SELECT expires_at FROM user_sessions") == expires_before


def test_paths_match_without_case_and_trailing_slash_and_login_needs_no_header(env):
    server, db, _, alice = env
    token = db_session(db, alice)

    answer = http("GET", server.url + "/V1/USER/", headers={"X-Authorization": token})
    assert answer.status_code == 200 and answer.json()["Username"] == "alice"

    assert http("POST", server.url + "/v1/user/auth/login", json={}).status_code == 400
    assert http("GET", server.url + "/v1/equipment/thumbnail/42").status_code != 401
    assert http("GET", server.url + "/v1/notifications").status_code == 401


def test_each_key_use_is_counted_and_reported_to_the_owners_profile_pages(env):
    server, db, log_manager, alice = env
    key_id, key = add_api_key(db, alice, usage_count=7)
    session = db_session(db, alice)

    async def scenario():
        profile = await open_profile_page(server, session)
        other_page = await websockets.connect(f"{server.ws_url}?auth={session}", ping_interval=None)
        for _ in range(3):
            assert get_user(server, X_Api_Key=key).status_code == 200
        bodies = await messages_of(profile, 32, 3)
        others = []
        try:
            while True:
                others.append(json.loads(await asyncio.wait_for(other_page.recv(), 0.5))["Cmd"])
        except asyncio.TimeoutError:
            pass
        await profile.close()
        await other_page.close()
        return bodies, others

    bodies, others = asyncio.run(scenario())
    assert [body["UsageCount"] for body in bodies] == [8, 9, 10]
    assert all(list(body) == ["Id", "UsageCount", "LastUsed"] and body["Id"] == key_id for body in bodies)
    assert 32 not in others  # the page that never subscribed to "/user-profile"
    row = key_row(db, key_id)
    assert row["usage_count"] == 10 and row["last_used"] is not None
    wait_shipped(log_manager, f"User {alice} has used one of its api keys")


async def socket_outcome(server, token):
    """"registered" when the socket gets its first message (2), else the server's close code."""
    async with websockets.connect(f"{server.ws_url}?auth={token}", open_timeout=10, close_timeout=2,
                                  ping_interval=None) as ws:
        try:
            message = json.loads(await asyncio.wait_for(ws.recv(), 5))
        except websockets.ConnectionClosed as closed:
            return closed.rcvd.code if closed.rcvd else None
        return "registered" if message["Cmd"] == 2 else message


def test_a_user_deactivated_in_the_database_is_refused_everywhere_and_keeps_sessions_and_keys(env):
    server, db, _, alice = env
    key_id, key = add_api_key(db, alice)
    session = db_session(db, alice)

    # The flag is set behind the server's back: no command ends the user's sessions first.
    for deactivated, http_status, socket in [(1, 401, 4001), (0, 200, "registered")]:
        db.execute("UPDATE users SET deactivated = %s WHERE id = %s", (deactivated, alice))
        assert get_user(server, X_Authorization=session).status_code == http_status, deactivated
        assert get_user(server, X_Api_Key=key).status_code == http_status, deactivated
        assert asyncio.run(socket_outcome(server, session)) == socket, deactivated
    # Refused uses are not counted, and nothing was deleted.
    assert key_row(db, key_id)["usage_count"] == 1
    assert len(db.query("SELECT id FROM user_sessions WHERE user_id = %s", (alice,))) == 1


def test_owner_without_the_permission_loses_each_key_on_its_next_use(env):
    server, db, log_manager, alice = env
    first_id, first = add_api_key(db, alice)
    second_id, _ = add_api_key(db, alice)
    orphan_id, orphan = add_api_key(db, str(uuid.uuid4()))  # its owner no longer exists

    db.execute("DELETE FROM role_permissions WHERE permission_id = %s", (KEYS,))
    assert get_user(server, X_Api_Key=first).status_code == 401
    assert key_row(db, first_id) is None
    assert key_row(db, second_id) is not None
    wait_shipped(log_manager, f"User {alice} has tried to use one of its api keys, but has no longer permission")

    assert get_user(server, X_Api_Key=orphan).status_code == 401
    assert key_row(db, orphan_id) is None



def test_a_failing_permission_read_asks_the_key_to_come_back_and_never_deletes_it(env):
    server, db, _, alice = env
    key_id, key = add_api_key(db, alice)

    db.execute("RENAME TABLE role_permissions TO role_permissions_away")
    try:
        answer = get_user(server, X_Api_Key=key)
        assert (answer.status_code, answer.headers.get("Retry-After")) == (503, "5")
    finally:
        db.execute("RENAME TABLE role_permissions_away TO role_permissions")
    assert key_row(db, key_id)["usage_count"] == 0

    assert get_user(server, X_Api_Key=key).status_code == 200
    assert key_row(db, key_id)["usage_count"] == 1


# ---------------------------------------------------------------------------------------- keys at rest

def dump_of(db, table):
    """Every value of every row of `table`, as text."""
    return [str(value) for row in db.query(f"SELECT * FROM {table}") for value in row.values()]


def test_a_new_key_is_shown_once_then_stored_and_listed_by_its_prefix_only(env):
    server, db, _, alice = env
    session = db_session(db, alice)

    async def create():
        profile = await open_profile_page(server, session)
        await profile.send(json.dumps({"Cmd": 19, "Body": {"Name": "ci"}}))
        (created,) = await messages_of(profile, 30, 1)
        await profile.close()
        return created

    created = asyncio.run(create())
    key = created["Token"]
    assert len(key) == 36

    assert all(key not in value and key[8:] not in value for value in dump_of(db, "user_api_keys"))
    assert db.query("SELECT token FROM user_api_keys") == [{"token": stored_api_key(key)}]

    profile = http("GET", server.url + "/v1/user/profile", headers={"X-Authorization": session}).json()
    assert [(k["Id"], k["Token"]) for k in profile["ApiKeys"]] == [(created["Id"], key[:8] + "\u2026")]

    answer = get_user(server, X_Api_Key=key)
    assert answer.status_code == 200 and answer.json()["UserId"] == alice
    assert get_user(server, X_Api_Key=stored_api_key(key)).status_code == 401

    async def delete():
        profile = await open_profile_page(server, session)
        await profile.send(json.dumps({"Cmd": 20, "Body": {"Id": created["Id"]}}))
        assert await messages_of(profile, 31, 1) == [created["Id"]]
        await profile.close()

    asyncio.run(delete())
    assert db.query("SELECT id FROM user_api_keys") == []
    assert get_user(server, X_Api_Key=key).status_code == 401


def test_keys_stored_in_clear_by_an_earlier_version_are_converted_at_start(start_server, fresh_db):
    db = fresh_db
    start_server(db=db).stop()  # creates the tables
    role = add_role(db, sorting_order=1, permissions=[KEYS])
    alice = db_user(db, "alice", "alice-pw", role)
    clear_id, clear_key = str(uuid.uuid4()), new_session_token()
    db.execute("INSERT INTO user_api_keys (id, token, user_id, name, usage_count, created_at)"
               " VALUES (%s, %s, %s, 'old', 3, NOW(3))", (clear_id, clear_key, alice))
    stored_id, stored_key = db_api_key(db, alice)
    before = {r["id"]: r for r in db.query("SELECT * FROM user_api_keys")}

    server = start_server(db=db)
    server.wait_log("API keys held in clear, now stored by their digest: 1")
    after = {r["id"]: r for r in db.query("SELECT * FROM user_api_keys")}
    assert after[clear_id] == {**before[clear_id], "token": stored_api_key(clear_key)}
    assert after[stored_id] == before[stored_id]
    for key in (clear_key, stored_key):
        assert get_user(server, X_Api_Key=key).status_code == 200
    server.stop()

    # A second start finds nothing to convert.
    rows = db.query("SELECT id, token FROM user_api_keys")
    server = start_server(db=db)
    assert get_user(server, X_Api_Key=clear_key).status_code == 200
    assert db.query("SELECT id, token FROM user_api_keys") == rows
    assert not any("API keys held in clear" in line.get("message", "") for line in server.console_lines())
