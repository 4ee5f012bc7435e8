"""The read endpoints after login and the avatar upload, against the real binary, MariaDB and sockets."""

import asyncio
import json
import re
import shutil
import time
import uuid

import pytest
import websockets

from helpers import add_role, db_api_key, db_session, db_user, http

MAX_AVATAR = 5242880
UUID_NAME = r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"


# ------------------------------------------------------------------------------------------ helpers

def get(server, path, token):
    answer = http("GET", server.url + path, headers={"X-Authorization": token})
    assert answer.status_code == 200, answer.text
    assert answer.headers["Content-Type"].startswith("application/json")
    return answer.json()


def multipart(parts, boundary="xXbOuNdArYx"):
    """parts: (field name, file name or None, part headers dict, data bytes)."""
    body = b""
    for name, filename, headers, data in parts:
        disposition = f'form-data; name="{name}"' + (f'; filename="{filename}"' if filename else "")
        body += f"--{boundary}\r\nContent-Disposition: {disposition}\r\n".encode()
        body += "".join(f"{k}: {v}\r\n" for k, v in headers.items()).encode() + b"\r\n" + data + b"\r\n"
    body += f"--{boundary}--\r\n".encode()
    return body, f"multipart/form-data; boundary={boundary}"


def upload(server, token, data, content_type="image/png", filename="me.png", field="file"):
    headers = {"Content-Type": content_type} if content_type is not None else {}
    body, form_type = multipart([(field, filename, headers, data)])
    return http("POST", server.url + "/v1/user/avatar", data=body,
                headers={"X-Authorization": token, "Content-Type": form_type}, timeout=60)


def avatar_of(db, user_id):
    return db.query("SELECT avatar FROM users WHERE id = %s", (user_id,))[0]["avatar"]


async def connect(server, token):
    ws = await websockets.connect(f"{server.ws_url}?auth={token}", open_timeout=10, close_timeout=2,
                                  ping_interval=None, max_size=None)
    await next_message(ws, 2)  # registered
    return ws


async def next_message(ws, cmd, timeout=5):
    deadline = time.monotonic() + timeout
    while True:
        message = json.loads(await asyncio.wait_for(ws.recv(), deadline - time.monotonic()))
        if message["Cmd"] == cmd:
            return message["Body"]


@pytest.fixture
def env(start_server, fresh_db):
    server = start_server(db=fresh_db)
    # Roles inserted after the master role (sorting order 0), out of order on purpose.
    late = add_role(fresh_db, "role 5", 5, ["user_profile.api_keys", "all_users.create_new_user"])
    early = add_role(fresh_db, "role 2", 2)
    alice = db_user(fresh_db, "alice", "alice-pw", late, email="alice@example.test")
    bob = db_user(fresh_db, "bob", "bob-pw", early)
    carol = db_user(fresh_db, "carol", "carol-pw", early, deactivated=True)
    return server, fresh_db, {"late": late, "early": early, "alice": alice, "bob": bob, "carol": carol}


# -------------------------------------------------------------------------------- read endpoints

def test_user_info_and_user_list_show_the_caller_and_everyone_with_live_presence(env):
    server, db, ids = env
    alice_token, bob_token = db_session(db, ids["alice"]), db_session(db, ids["bob"])
    for title in ("one", "two", "three"):
        db.execute("INSERT INTO notifications (id, type, user_id, title, created_at) VALUES (%s, 1, %s, %s, NOW(3))",
                   (str(uuid.uuid4()), ids["alice"], title))

    async def with_alice_online():
        ws = await connect(server, alice_token)
        try:
            return get(server, "/v1/user", alice_token), get(server, "/v1/users", bob_token)
        finally:
            await ws.close()

    info, users = asyncio.run(with_alice_online())

    assert list(info) == ["UserId", "Username", "Avatar", "Permissions", "AvailableCategories", "Users",
                          "TotalNotifications"]
    assert (info["UserId"], info["Username"], info["Avatar"]) == (ids["alice"], "alice", "")
    assert sorted(info["Permissions"]) == ["all_users.create_new_user", "user_profile.api_keys"]
    assert info["AvailableCategories"] is None  # no group definitions are loaded
    assert info["TotalNotifications"] == 3
    listed = {u["Username"]: u for u in info["Users"]}
    assert list(listed["alice"]) == ["Id", "RoleId", "Avatar", "Username", "ConnectionStatus", "Deactivated",
                                     "LastOnline"]
    assert (listed["alice"]["ConnectionStatus"], listed["bob"]["ConnectionStatus"]) == (1, 0)
    assert listed["bob"]["Deactivated"] is False and listed["bob"]["LastOnline"] == "0001-01-01T00:00:00Z"
    assert listed["carol"]["Deactivated"] is True
    assert "Password" not in json.dumps(info) and "Email" not in json.dumps(info)

    assert list(users) == ["RoleId", "Users", "Roles"]
    assert users["RoleId"] == ids["early"]
    assert [r["SortingOrder"] for r in users["Roles"]] == [0, 2, 5]
    assert list(users["Roles"][0]) == ["Id", "Master", "DisplayName", "Description", "SortingOrder", "UpdatedAt",
                                       "CreatedAt"]
    presence = {u["Username"]: u["ConnectionStatus"] for u in users["Users"]}
    assert presence == {"admin": 0, "alice": 1, "bob": 0, "carol": 0}

    bob_info = get(server, "/v1/user", bob_token)
    assert bob_info["Permissions"] == [] and bob_info["TotalNotifications"] == 0


def test_profile_lists_sessions_without_tokens_and_api_keys_by_their_prefix(env):
    server, db, ids = env
    open_token, idle_token = db_session(db, ids["alice"]), db_session(db, ids["alice"], user_agent="idle")
    _, key = db_api_key(db, ids["alice"], name="ci", usage_count=4)
    stored = {row["user_agent"]: row for row in db.query("SELECT * FROM user_sessions")}

    async def with_one_page_open():
        ws = await connect(server, open_token)
        try:
            return get(server, "/v1/user/profile", idle_token)
        finally:
            await ws.close()

    profile = asyncio.run(with_one_page_open())

    assert list(profile) == ["Email", "Sessions", "ApiKeys"] and profile["Email"] == "alice@example.test"
    assert list(profile["Sessions"][0]) == ["IdForDeletion", "UserAgent", "ConnectionStatus", "LastUsed", "ExpiresAt"]
    assert {(s["UserAgent"], s["IdForDeletion"], s["ConnectionStatus"]) for s in profile["Sessions"]} == {
        ("pytest", stored["pytest"]["id_for_deletion"], 1), ("idle", stored["idle"]["id_for_deletion"], 0)}
    text = json.dumps(profile)
    for secret in (open_token, idle_token, *(row["id"] for row in stored.values())):
        assert secret not in text
    # An API key is listed by its first 8 characters only.
    assert [(k["Token"], k["Name"], k["UsageCount"], k["UserId"]) for k in profile["ApiKeys"]] == [
        (key[:8] + "\u2026", "ci", 4, ids["alice"])]
    assert key not in text and key[8:] not in text
    assert list(profile["ApiKeys"][0]) == ["Id", "Token", "UserId", "Name", "UsageCount", "CreatedAt", "LastUsed"]

    bob = get(server, "/v1/user/profile", db_session(db, ids["bob"]))
    assert bob["ApiKeys"] == [] and len(bob["Sessions"]) == 1


# ------------------------------------------------------------------------------------------ avatar

def test_avatar_upload_replaces_the_file_and_tells_every_socket(env):
    server, db, ids = env
    alice_token, bob_token = db_session(db, ids["alice"]), db_session(db, ids["bob"])
    avatars = server.workdir / "public" / "avatars"
    first, second = b"\x89PNG" + b"a" * (MAX_AVATAR - 4), b"GIF89a-second"

    async def scenario():
        bob_page = await connect(server, bob_token)  # another user, never subscribed to any topic
        answers = [upload(server, alice_token, first, "image/png")]
        first_name = avatar_of(db, ids["alice"])
        on_disk = sorted(p.name for p in avatars.iterdir())
        messages = [await next_message(bob_page, 10)]
        answers.append(upload(server, alice_token, second, "image/gif", filename="../../evil.gif"))
        messages.append(await next_message(bob_page, 10))
        await bob_page.close()
        return answers, first_name, on_disk, messages

    answers, first_name, on_disk, messages = asyncio.run(scenario())
    assert [(a.status_code, a.content) for a in answers] == [(200, b""), (200, b"")]
    assert re.fullmatch(UUID_NAME + r"\.png", first_name) and on_disk == [first_name]
    second_name = avatar_of(db, ids["alice"])
    assert re.fullmatch(UUID_NAME + r"\.gif", second_name)
    assert sorted(p.name for p in avatars.iterdir()) == [second_name]  # the old file is gone
    assert messages == [{"UserId": ids["alice"], "Avatar": first_name},
                        {"UserId": ids["alice"], "Avatar": second_name}]
    served = http("GET", f"{server.url}/avatars/{second_name}")
    assert (served.status_code, served.content) == (200, second)
    assert not (server.workdir / "evil.gif").exists()


def test_avatar_refusals_change_nothing(env):
    server, db, ids = env
    token = db_session(db, ids["alice"])
    avatars = server.workdir / "public" / "avatars"

    cases = [  # data, part Content-Type, status
        (b"x" * (MAX_AVATAR + 1), "image/png", 413),
        (b"x", "image/webp", 422),
        (b"x", "IMAGE/PNG", 422),
        (b"x", "image/png; charset=x", 422),
        (b"x", None, 422),
    ]
    for data, content_type, status in cases:
        assert upload(server, token, data, content_type).status_code == status, content_type
    assert upload(server, token, b"x", "image/png", field="picture").status_code == 400
    assert upload(server, token, b"x", "image/png", filename=None).status_code == 400  # a field, not a file
    whole, form_type = multipart([("file", "a.png", {"Content-Type": "image/png"}, b"data")])
    bloated, _ = multipart([("file", "a.png", {"Content-Type": "image/png", "X-Pad": "p" * 20000}, b"data")])
    for body, kind in ((whole[:-10], form_type), (whole, "application/json"), (b"", form_type),
                       (bloated, form_type)):  # truncated, not multipart, empty, a part header of 20 kB
        answer = http("POST", server.url + "/v1/user/avatar", data=body,
                      headers={"X-Authorization": token, "Content-Type": kind})
        assert answer.status_code == 400, kind
    assert avatar_of(db, ids["alice"]) == "" and list(avatars.iterdir()) == []

    for content_type, suffix in (("image/jpg", ".jpg"), ("image/jpeg", ".jpeg")):
        assert upload(server, token, b"\xff\xd8", content_type, filename="x.png").status_code == 200
        assert avatar_of(db, ids["alice"]).endswith(suffix)


def test_avatar_that_cannot_be_written_answers_500_and_keeps_the_old_one(env):
    server, db, ids = env
    token = db_session(db, ids["alice"])
    assert upload(server, token, b"old", "image/png").status_code == 200
    old_name = avatar_of(db, ids["alice"])

    avatars = server.workdir / "public" / "avatars"
    shutil.rmtree(avatars)
    avatars.write_text("not a folder")
    answer = upload(server, token, b"new", "image/png")

    assert answer.status_code == 500 and answer.headers["Content-Type"].startswith("text/plain")
    assert "avatars/" in answer.text and "Not a directory" in answer.text
    assert avatar_of(db, ids["alice"]) == old_name
