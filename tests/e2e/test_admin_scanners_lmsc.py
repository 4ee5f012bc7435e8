"""Scanners and the log manager server list over real sockets."""

from admin_common import Client, add_role, add_user, admin_env, barrier, run, wait_shipped  # noqa: F401
from helpers import http


def test_scanner_take_over_and_release_reach_every_connection(admin_env):
    server, db, logs = admin_env
    role = add_role(db, "Scan", 1, ["scanner.use_scanners"])
    a, a_token = add_user(db, "alice", role)
    b, b_token = add_user(db, "bob", role)
    _, c_token = add_user(db, "carol", add_role(db, "None", 2))
    db.execute("INSERT INTO scanners (id, name, used_by_user_id) VALUES ('s1', 'one', '')")

    def used():
        return db.query("SELECT used_by_user_id FROM scanners WHERE id = 's1'")[0]["used_by_user_id"]

    async def scenario():
        alice, bob = await Client.open(server, a_token), await Client.open(server, b_token)
        carol = await Client.open(server, c_token)
        await alice.send(15, {"ScannerId": "s1"})
        for page in (alice, bob, carol):
            assert await page.wait(13) == {"ScannerId": "s1", "UsedByUserId": a}
        await bob.send(15, {"ScannerId": "s1"})
        for page in (alice, bob, carol):
            assert await page.wait(13) == {"ScannerId": "s1", "UsedByUserId": b}
        assert used() == b
        await alice.send(16, {"ScannerId": "s1"})  # any holder of the permission may release
        for page in (alice, bob, carol):
            assert await page.wait(13) == {"ScannerId": "s1", "UsedByUserId": ""}
        assert used() == ""
        await carol.send(15, {"ScannerId": "s1"})
        assert await carol.wait(25) is None
        await alice.send(15, {"ScannerId": "missing"})
        assert await bob.wait(13) == {"ScannerId": "missing", "UsedByUserId": a}

    run(scenario())
    assert used() == ""
    wait_shipped(logs, "Scanner s1 is not longer used")
    wait_shipped(logs, f"Scanner s1 is now used by user {b}")


def test_log_manager_list_add_and_remove_audiences(admin_env):
    server, db, logs = admin_env
    role = add_role(db, "Manage", 1, ["admin_area.manage.add_log_manager_server_connection",
                                      "admin_area.manage.remove_log_manager_server_connection"])
    me, token = add_user(db, "boss", role)
    headers = {"X-Authorization": token}
    empty = http("GET", f"{server.url}/v1/lmsc", headers=headers)
    assert (empty.status_code, empty.text) == (200, "[]")

    async def scenario():
        manage = await Client.open(server, token, "/admin-area/manage")
        console_page = await Client.open(server, token, "/consoles")
        elsewhere = await Client.open(server, token, "/users")
        for _ in range(2):
            await manage.send(27, {"DisplayName": "main", "Address": "http://127.0.0.1:1"})
        added = [await manage.wait(45), await manage.wait(45)]
        assert [await console_page.wait(45), await console_page.wait(45)] == added
        await manage.send(28, {"Id": added[0]["Id"]})
        await manage.send(28, {"Id": "unknown"})
        for page in (manage, console_page):
            assert [await page.wait(46), await page.wait(46)] == [added[0]["Id"], "unknown"]
        await barrier(manage)
        assert await elsewhere.drain(0.1) == []
        assert await manage.drain(0.1) == [] and await console_page.drain(0.1) == []
        return added

    added = run(scenario())
    assert list(added[0]) == ["Id", "DisplayName", "Address", "CreatedAt"]
    assert added[0]["Id"] != added[1]["Id"]
    listed = http("GET", f"{server.url}/v1/lmsc", headers=headers).json()
    assert listed == [added[1]]
    wait_shipped(logs, f"User {me} has removed log manager server connection with id unknown")


def test_scanner_list_needs_the_permission_and_keeps_the_session_secret(admin_env):
    server, db, _ = admin_env
    scan_token = add_user(db, "sam", add_role(db, "Scan", 1, ["scanner.use_scanners"]))[1]
    other_token = add_user(db, "olga", add_role(db, "Other", 2, ["admin_area.roles.update_role"]))[1]
    empty = http("GET", f"{server.url}/v1/scanners", headers={"X-Authorization": scan_token})
    assert (empty.status_code, empty.text) == (200, "[]")
    db.execute("INSERT INTO scanners (id, session, name, used_by_user_id, user_agent, last_used, registered_at)"
               " VALUES ('s2', 'device-secret-2', 'Beta', 'u1', 'agent/2', '2026-03-04 05:06:07.890', NULL),"
               " ('s1', 'device-secret-1', 'Alpha', '', '', NULL, '2026-01-02 03:04:05')")

    listed = http("GET", f"{server.url}/v1/scanners", headers={"X-Authorization": scan_token})
    assert listed.status_code == 200
    assert "device-secret" not in listed.text
    rows = listed.json()
    assert [list(row) for row in rows] == [["Id", "Name", "UsedByUserId", "UserAgent", "LastUsed", "RegisteredAt"]] * 2
    assert [(r["Id"], r["Name"], r["UsedByUserId"], r["UserAgent"]) for r in rows] == [
        ("s1", "Alpha", "", ""), ("s2", "Beta", "u1", "agent/2")]
    assert rows[0]["LastUsed"] == "0001-01-01T00:00:00Z" and rows[1]["RegisteredAt"] == "0001-01-01T00:00:00Z"
    assert rows[1]["LastUsed"].startswith("2026-03-04T")
    for headers in ({"X-Authorization": other_token}, {}):
        refused = http("GET", f"{server.url}/v1/scanners", headers=headers)
        assert (refused.status_code, refused.text) == (401, "Unauthorized")
