"""User administration over real sockets: creation, deletion of an online user, deactivation and role
changes, each seen from the pages of two or three users."""

import base64

import pytest

from admin_common import Client, add_role, add_user, admin_env, barrier, console, run, wait_shipped  # noqa: F401
from helpers import b64, bcrypt_check, http


def master_id(db):
    return db.query("SELECT id FROM roles WHERE master = 1")[0]["id"]


def test_create_user_table(admin_env):
    server, db, logs = admin_env
    boss_id, token = add_user(db, "boss", master_id(db), email="boss@example.test")
    _, watcher_token = add_user(db, "watcher", add_role(db, "W", 1), email="")
    role = add_role(db, "Staff", 2)

    cases = [
        # (body, answer to the sender or None, stored)
        ({"Username": "boss", "Email": "boss@example.test", "Password": b64("pw1234"), "RoleId": role}, 0, False),
        ({"Username": "fresh", "Email": "boss@example.test", "Password": b64("pw1234"), "RoleId": role}, 1, False),
        ({"Username": "nobase64", "Email": "n@example.test", "Password": "not base64!", "RoleId": role}, None, False),
        ({"Username": "x", "Email": "x@example.test", "Password": b64("pw1234"), "RoleId": role}, None, False),
        ({"Username": "y" * 21, "Email": "y@example.test", "Password": b64("pw1234"), "RoleId": role}, None, False),
        ({"Username": "nomail", "Password": b64("pw1234"), "RoleId": role}, None, False),
        ({"Username": 7, "Email": "", "Password": b64("pw1234"), "RoleId": role}, None, False),
        ({"Username": "ab", "Email": "", "Password": b64("pw1234"), "RoleId": role}, "new", True),
        ({"Username": "z" * 20, "Email": "", "Password": b64("pässwörd"), "RoleId": role}, "new", True),
    ]

    async def scenario():
        boss = await Client.open(server, token, "/admin-area")
        watcher = await Client.open(server, watcher_token, "/users")
        for body, answer, stored in cases:
            await boss.send(12, body)
            await barrier(boss)
            got_boss = await boss.drain(0.1)
            if isinstance(answer, int):
                assert got_boss == [{"Cmd": 26, "Body": {"Result": answer}}], body
            else:
                assert got_boss == [], body
            got_watcher = await watcher.drain(0.1)
            if stored:
                row = db.query("SELECT id, role_id, password, deactivated, avatar FROM users WHERE username = %s",
                               (body["Username"],))[0]
                assert got_watcher == [{"Cmd": 26, "Body": {"Id": row["id"], "Username": body["Username"],
                                                             "RoleId": role, "ConnectionStatus": 0,
                                                             "Deactivated": False}}]
                assert row["password"].startswith("$2b$10$")
                assert bcrypt_check(base64.b64decode(body["Password"]).decode(), row["password"])
                assert (row["deactivated"], row["avatar"]) == (0, "")
            else:
                assert got_watcher == [], body

    run(scenario())
    assert db.query("SELECT COUNT(*) AS n FROM users")[0]["n"] == 5  # admin, boss, watcher and the two new
    assert console(server, "Invalid username length: x")
    assert console(server, "Failed to decode base64 password")
    # The refused body is logged without its password.
    invalid = console(server, "Invalid body provided for user creation")
    assert invalid and all(b64("pw1234") not in line for line in invalid)
    wait_shipped(logs, f"User {boss_id} has created the user")


def test_delete_online_user_closes_sockets_first_and_releases_one_scanner(admin_env, tmp_path):
    server, db, logs = admin_env
    boss_id, token = add_user(db, "boss", master_id(db))
    victim_id, victim_token = add_user(db, "victim", add_role(db, "V", 1))
    avatar = server.workdir / "public" / "avatars" / "victim.png"
    avatar.parent.mkdir(parents=True, exist_ok=True)
    avatar.write_bytes(b"png")
    db.execute("UPDATE users SET avatar = 'victim.png' WHERE id = %s", (victim_id,))
    for scanner in ("s1", "s2"):
        db.execute("INSERT INTO scanners (id, name, used_by_user_id) VALUES (%s, %s, %s)", (scanner, scanner, victim_id))

    async def scenario():
        boss = await Client.open(server, token, "/users")
        victim_pages = [await Client.open(server, victim_token, "/users"), await Client.open(server, victim_token)]
        await boss.send(13, {"UserId": victim_id})
        deleted = await boss.wait(27)
        for page in victim_pages:
            assert await page.wait_closed() == (4002, "")
            assert all(m["Cmd"] != 27 for m in page.inbox)
        return deleted

    deleted = run(scenario())
    assert deleted["UserId"] == victim_id and deleted["ScannerId"] in ("s1", "s2")
    used = {r["id"]: r["used_by_user_id"] for r in db.query("SELECT id, used_by_user_id FROM scanners")}
    assert sorted(used.values()) == ["", victim_id] and used[deleted["ScannerId"]] == ""
    assert db.query("SELECT id FROM users WHERE id = %s", (victim_id,)) == []
    assert db.query("SELECT id FROM user_sessions WHERE user_id = %s", (victim_id,)) == []
    assert not avatar.exists()
    wait_shipped(logs, f"User {boss_id} has deleted the user {victim_id}")


def test_deactivation_true_ends_every_connection_and_false_closes_nothing(admin_env):
    server, db, _ = admin_env
    _, token = add_user(db, "boss", master_id(db))
    user_id, user_token = add_user(db, "worker", add_role(db, "W", 1))

    def profile_status():
        return http("GET", server.url + "/v1/user", headers={"X-Authorization": user_token}).status_code

    async def scenario():
        boss = await Client.open(server, token, "/users")
        worker = await Client.open(server, user_token, "/users")
        db.execute("UPDATE users SET deactivated = 1 WHERE id = %s", (user_id,))
        await boss.send(14, {"UserId": user_id, "Deactivation": False})
        assert await boss.wait(28) == {"UserId": user_id, "Deactivated": False}
        assert await worker.wait(28) == {"UserId": user_id, "Deactivated": False}
        assert db.query("SELECT deactivated FROM users WHERE id = %s", (user_id,))[0]["deactivated"] == 0
        assert worker.closed is None
        assert profile_status() == 200  # the session admits, and the server now knows it

        await boss.send(14, {"UserId": user_id, "Deactivation": True})
        assert await boss.wait(28) == {"UserId": user_id, "Deactivated": True}
        assert await worker.wait_closed() == (4002, "")
        assert profile_status() == 401  # at once, not a second later
        # "Deactivation" as text is not acted on.
        await boss.send(14, {"UserId": user_id, "Deactivation": "false"})
        await barrier(boss)
        assert await boss.drain(0.1) == []

    run(scenario())
    assert db.query("SELECT deactivated FROM users WHERE id = %s", (user_id,))[0]["deactivated"] == 1
    assert db.query("SELECT id FROM user_sessions WHERE user_id = %s", (user_id,)) == []


def test_role_change_messages_reach_the_users_pages_and_users_page_except_theirs(admin_env):
    server, db, _ = admin_env
    _, token = add_user(db, "boss", master_id(db))
    user_id, user_token = add_user(db, "worker", add_role(db, "Old", 1))
    full = add_role(db, "Full", 2, ["p.one", "p.two"])
    empty = add_role(db, "Empty", 3)

    async def scenario():
        boss = await Client.open(server, token, "/users")
        own_users_page = await Client.open(server, user_token, "/users")
        own_other_page = await Client.open(server, user_token, "/user-profile")
        await boss.send(11, {"UserId": user_id, "RoleId": full})
        assert await boss.wait(23) == {"UserId": user_id, "RoleId": full}
        for page in (own_users_page, own_other_page):
            assert await page.wait(23) == {"UserId": user_id, "RoleId": full, "Permissions": ["p.one", "p.two"]}
        await boss.send(11, {"UserId": user_id, "RoleId": empty})
        await boss.wait(23)
        for page in (own_users_page, own_other_page):
            assert await page.wait(23) == {"UserId": user_id, "RoleId": empty, "Permissions": None}
        await barrier(boss)
        for page in (own_users_page, own_other_page):
            assert await page.drain(0.2) == []  # no second copy from the "/users" broadcast

    run(scenario())
    assert db.query("SELECT role_id FROM users WHERE id = %s", (user_id,))[0]["role_id"] == empty
