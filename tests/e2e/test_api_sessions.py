"""Login, logout and signing out of sessions, against the real binary, MariaDB and real sockets."""

import asyncio
import hashlib
import json
import re
import time
import uuid

import pytest
import websockets

from helpers import b64, db_api_key, db_session, db_user, http, raw_http

TOKEN = re.compile(r"^[0-9A-Za-z]{8}-[0-9A-Za-z]{4}-[0-9A-Za-z]{4}-[0-9A-Za-z]{4}-[0-9A-Za-z]{12}$")


# ------------------------------------------------------------------------------------------ helpers

def login(server, username, password, encode=True, **kw):
    return http("POST", server.url + "/v1/user/auth/login",
                json={"Username": username, "Password": b64(password) if encode else password}, **kw)


def errors(server):
    return [line.get("message", "") for line in server.console_lines() if line.get("level") == "error"]


def user_ok(server, token):
    return http("GET", server.url + "/v1/user", headers={"X-Authorization": token}).status_code == 200


def sessions_of(db, user_id):
    return db.query("SELECT id, id_for_deletion, user_agent FROM user_sessions WHERE user_id = %s", (user_id,))


async def connect(server, token):
    return await websockets.connect(f"{server.ws_url}?auth={token}", open_timeout=10, close_timeout=2,
                                    ping_interval=None)


async def until_logged(server, substring, count=1):
    deadline = time.monotonic() + 5
    while len([l for l in server.console_lines() if substring in l.get("message", "")]) < count:
        assert time.monotonic() < deadline, server.output()
        await asyncio.sleep(0.02)


async def next_message(ws, cmd, timeout=5):
    deadline = time.monotonic() + timeout
    while True:
        message = json.loads(await asyncio.wait_for(ws.recv(), deadline - time.monotonic()))
        if message["Cmd"] == cmd:
            return message["Body"]


async def close_code(ws, timeout=5):
    try:
        while True:
            await asyncio.wait_for(ws.recv(), timeout)
    except websockets.ConnectionClosed as closed:
        return closed.rcvd.code if closed.rcvd else None


@pytest.fixture
def env(start_server, fresh_db, log_manager):
    server = start_server(db=fresh_db, log_manager=log_manager)
    return server, fresh_db, log_manager


# ------------------------------------------------------------------------------------------- login

def test_login_limits_on_names_and_passwords(env):
    server, db, _ = env
    role = str(uuid.uuid4())
    cases = [  # user name, password, stored?, status
        ("a", "secret-pw", True, 400),
        ("ab", "secret-pw", True, 200),
        ("u" * 20, "secret-pw", True, 200),
        ("u" * 21, "secret-pw", True, 400),
        ("ä" * 20, "secret-pw", True, 200),   # 20 letters, 40 bytes
        ("five", "12345", True, 400),
        ("six", "123456", True, 200),
        ("sixtyfour", "p" * 64, True, 200),
        ("sixtyfive", "p" * 65, True, 400),
        ("nobody", "secret-pw", False, 400),
    ]
    for name, password, stored, _ in cases:
        if stored:
            db_user(db, name, password, role)

    for name, password, _, status in cases:
        answer = login(server, name, password)
        assert answer.status_code == status, (name, len(password))
        if status == 200:
            assert TOKEN.match(answer.json()["Session"]), name
        else:
            assert answer.text == "Bad Request", name

    logged = errors(server)
    assert logged.count("Password length not valid") == 2
    assert logged.count("User not found") == 1  # the two refused lengths never reach the lookup


def test_login_refusals_look_alike_except_for_a_deactivated_account(env):
    server, db, _ = env
    user = db_user(db, "carol", "right-pw", "r")
    db_user(db, "dave", "right-pw", "r", deactivated=True)

    answers = [login(server, "carol", "wrong-pw"), login(server, "nobody", "right-pw"),
               login(server, "carol", "right-pw!", encode=False), login(server, "dave", "wrong-pw")]
    assert [(a.status_code, a.text) for a in answers] == [(400, "Bad Request")] * 4

    deactivated = login(server, "dave", "right-pw")
    assert (deactivated.status_code, deactivated.text) == (401, "Unauthorized")
    logged = errors(server)
    assert logged.count("Incorrect password") == 2 and logged.count("User not found") == 1
    assert any(m.startswith("Failed to decode base64 password, err: ") for m in logged)
    assert len(db.query("SELECT id FROM user_sessions")) == 0

    assert login(server, "carol", "right-pw").status_code == 200
    assert len(sessions_of(db, user)) == 1


def test_two_logins_make_two_sessions_stored_by_digest(env):
    server, db, log_manager = env
    user = db_user(db, "erin", "erin-pw", "r")

    first = login(server, "erin", "erin-pw", headers={"User-Agent": "browser/1"}).json()["Session"]
    body = json.dumps({"Username": "erin", "Password": b64("erin-pw")}).encode()
    raw = raw_http(server.port, b"POST /v1/user/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                   b"Content-Length: %d\r\n\r\n%s" % (len(body), body))  # no User-Agent header at all
    second = json.loads(raw.split(b"\r\n\r\n", 1)[1])["Session"]

    assert first != second and user_ok(server, first) and user_ok(server, second)
    rows = {row["id"]: row for row in sessions_of(db, user)}
    digests = [hashlib.sha256(t.encode()).hexdigest() for t in (first, second)]
    assert sorted(rows) == sorted(digests)
    assert rows[digests[0]]["user_agent"] == "browser/1" and rows[digests[1]]["user_agent"] == ""
    assert first not in json.dumps(server.console_lines())

    profile = http("GET", server.url + "/v1/user/profile", headers={"X-Authorization": first}).json()
    listed = [s["IdForDeletion"] for s in profile["Sessions"]]
    assert sorted(listed) == sorted(row["id_for_deletion"] for row in rows.values())
    assert len(set(listed)) == 2
    for token in (first, second):
        assert token not in json.dumps(profile)
    assert any(f"User {user} has logged in" in entry
               for request in log_manager.wait_for(1) for entry in (request["json"] or {}).get("Logs", []))


# ------------------------------------------------------------------------------------------ logout

def test_logout_ends_the_session_in_use_and_its_socket(env):
    server, db, _ = env
    user = db_user(db, "frank", "frank-pw", "r")
    token = db_session(db, user)
    other = db_session(db, user)

    async def scenario():
        ws = await connect(server, token)
        await next_message(ws, 2)  # registered
        answer = http("DELETE", server.url + "/v1/user/auth/logout", headers={"X-Authorization": token})
        return answer, await close_code(ws)

    answer, code = asyncio.run(scenario())
    assert (answer.status_code, answer.text) == (201, "Created")
    assert code == 4002
    assert [row["id"] for row in sessions_of(db, user)] == [hashlib.sha256(other.encode()).hexdigest()]
    assert not user_ok(server, token) and user_ok(server, other)


def test_logout_admitted_by_api_key_deletes_no_session(env):
    server, db, _ = env
    role = str(uuid.uuid4())
    db.execute("INSERT INTO role_permissions (role_id, permission_id) VALUES (%s, 'user_profile.api_keys')",
               (role,))
    user = db_user(db, "gina", "gina-pw", role)
    token = db_session(db, user)
    _, key = db_api_key(db, user, name="k")

    answer = http("DELETE", server.url + "/v1/user/auth/logout", headers={"X-Api-Key": key})
    assert (answer.status_code, answer.text) == (201, "Created")
    assert len(sessions_of(db, user)) == 1 and user_ok(server, token)


# ---------------------------------------------------------------------------------------- sign-out

def test_sign_out_closes_that_sessions_socket_and_updates_the_owners_profile_pages(env):
    server, db, log_manager = env
    user = db_user(db, "hank", "hank-pw", "r")
    kept, ended = db_session(db, user), db_session(db, user)
    ids = {row["id"]: row["id_for_deletion"] for row in sessions_of(db, user)}
    kept_id, ended_id = (ids[hashlib.sha256(t.encode()).hexdigest()] for t in (kept, ended))
    assert user_ok(server, ended)  # known to the server before it is signed out

    async def scenario():
        profile = await connect(server, kept)
        await next_message(profile, 2)
        doomed = await connect(server, ended)
        await next_message(doomed, 2)
        await profile.send(json.dumps({"Cmd": 23, "Body": {"topic": "/user-profile"}}))
        await until_logged(server, "to topic /user-profile")
        answer = http("DELETE", f"{server.url}/v1/user/session/{ended_id}", headers={"X-Authorization": kept})
        code = await close_code(doomed)
        sessions = await next_message(profile, 9)
        await profile.close()
        return answer, code, sessions

    answer, code, sessions = asyncio.run(scenario())
    assert (answer.status_code, answer.json()) == (200, {"status": "ok"})
    assert code == 4002
    assert [s["IdForDeletion"] for s in sessions] == [kept_id]
    assert [row["id_for_deletion"] for row in sessions_of(db, user)] == [kept_id]
    assert not user_ok(server, ended)
    deadline = time.monotonic() + 5
    while not any(f"User {user} has logged out one of his account sessions" in e
                  for r in log_manager.requests for e in (r["json"] or {}).get("Logs", [])):
        assert time.monotonic() < deadline, log_manager.requests
        time.sleep(0.05)


def test_sign_out_of_an_unknown_or_foreign_session_changes_nothing(env):
    server, db, _ = env
    me = db_session(db, db_user(db, "ivan", "ivan-pw", "r"))
    victim = db_user(db, "judy", "judy-pw", "r")
    victim_token = db_session(db, victim)
    victim_id = sessions_of(db, victim)[0]["id_for_deletion"]

    for target in (victim_id, str(uuid.uuid4())):
        answer = http("DELETE", f"{server.url}/v1/user/session/{target}", headers={"X-Authorization": me})
        assert (answer.status_code, answer.json()) == (200, {"status": "ok"})

    assert len(sessions_of(db, victim)) == 1 and user_ok(server, victim_token)
    assert http("DELETE", f"{server.url}/v1/user/session/{victim_id}").status_code == 401
