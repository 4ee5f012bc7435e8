"""Role administration over real sockets: creating, updating, moving and deleting roles, and the role
page's HTTP data."""

import time

import pytest

from admin_common import Client, add_role, add_user, admin_env, barrier, console, run, wait_shipped  # noqa: F401
from helpers import http

ROLE_PERMS = ["admin_area.roles.create_new_role", "admin_area.roles.delete_role",
              "admin_area.roles.move_role_up_down", "admin_area.roles.update_role"]
# Any one of them lets a page subscribe to "/admin-area/roles".
PAGE_RIGHT = "admin_area.roles.move_role_up_down"


def master_id(db):
    return db.query("SELECT id FROM roles WHERE master = 1")[0]["id"]


def orders(db):
    return {r["id"]: r["sorting_order"] for r in db.query("SELECT id, sorting_order FROM roles")}


def perms(db, role_id):
    return sorted(r["permission_id"] for r in db.query(
        "SELECT permission_id FROM role_permissions WHERE role_id = %s", (role_id,)))


def test_create_role_twice_gets_next_orders_distinct_names_and_message_19(admin_env):
    server, db, logs = admin_env
    _, token = add_user(db, "boss", master_id(db))
    _, other_token = add_user(db, "viewer", add_role(db, "Viewers", 1, [PAGE_RIGHT]))

    async def scenario():
        boss = await Client.open(server, token, "/admin-area/roles")
        viewer = await Client.open(server, other_token, "/admin-area/roles")
        await boss.send(7)
        await boss.send(7)
        first, second = await viewer.wait(19), await viewer.wait(19)
        await boss.wait(19)
        return first, second

    first, second = run(scenario())
    assert list(first) == ["Id", "Master", "DisplayName", "Description", "SortingOrder", "UpdatedAt", "CreatedAt"]
    assert (first["SortingOrder"], second["SortingOrder"]) == (2, 3)
    for role in (first, second):
        assert role["DisplayName"].startswith("New Role ") and len(role["DisplayName"]) == 45
        assert (role["Master"], role["Description"]) == (False, "Role description")
    assert first["DisplayName"] != second["DisplayName"]
    assert perms(db, first["Id"]) == []
    wait_shipped(logs, f"has created the role {second['Id']}")


def test_update_role_table(admin_env):
    server, db, _ = admin_env
    boss_id, token = add_user(db, "boss", master_id(db))
    role = add_role(db, "Editors", 1, ["a.one"])
    add_role(db, "Taken", 2)
    member_id, member_token = add_user(db, "member", role)
    _, watcher_token = add_user(db, "watcher", add_role(db, "Watchers", 3, [PAGE_RIGHT]))

    cases = [
        # (changes, stored display name afterwards, "Changes" sent, "Result" sent)
        ({"DisplayName": "Editors"}, "Editors", {}, {"DisplayName": 1}),
        ({"DisplayName": "Taken"}, "Editors", {}, {"DisplayName": 1}),
        ({"DisplayName": "ab"}, "Editors", {}, {}),
        ({"DisplayName": "x" * 31}, "Editors", {}, {}),
        ({"DisplayName": "abc"}, "abc", {"DisplayName": "abc"}, {}),
        ({"DisplayName": "y" * 30}, "y" * 30, {"DisplayName": "y" * 30}, {}),
        ({"DisplayName": "ж" * 10}, "ж" * 10, {"DisplayName": "ж" * 10}, {}),
        ({"DisplayName": "ж" * 16}, "ж" * 10, {}, {}),  # 32 bytes
        ({"Description": "new text"}, "ж" * 10, {"Description": "new text"}, {}),
        ({"AddedPermissions": ["a.two"]}, "ж" * 10, {"AddedPermissions": ["a.two"]}, {}),
        ({"AddedPermissions": ["a.one"]}, "ж" * 10, {"AddedPermissions": ["a.one"]}, {}),
    ]

    async def scenario():
        boss = await Client.open(server, token, "/admin-area/roles")
        watcher = await Client.open(server, watcher_token, "/admin-area/roles")
        member = await Client.open(server, member_token, "/somewhere")
        for changes, stored, sent, result in cases:
            await boss.send(8, {"RoleId": role, "Changes": changes})
            own = await boss.wait(20)
            assert own == {"RoleId": role, "Changes": sent, "Result": result, "AvailableCategories": None}, changes
            assert await watcher.wait(20) == {"RoleId": role, "Changes": sent, "AvailableCategories": None}
            assert await member.wait(24) == {"Changes": sent, "AvailableCategories": None}
            name = db.query("SELECT display_name FROM roles WHERE id = %s", (role,))[0]["display_name"]
            assert name == stored, changes
        assert perms(db, role) == ["a.one", "a.one", "a.two"]  # the duplicate grant is a second row

        await boss.send(8, {"RoleId": role, "Changes": {"RemovedPermissions": ["a.one"]}})
        assert (await boss.wait(20))["Changes"] == {"RemovedPermissions": ["a.one"]}
        await watcher.wait(20)
        assert perms(db, role) == ["a.two"]

        # Refused bodies: nothing changes, nothing is sent.
        for body in [{"Changes": {"Description": "z"}}, {"RoleId": role, "Changes": {}},
                     {"RoleId": role}, {"RoleId": 5, "Changes": {"Description": "z"}},
                     {"RoleId": role, "Changes": "text"},
                     {"RoleId": role, "Changes": {"AddedPermissions": ["ok", 3]}},
                     {"RoleId": "no-such-role", "Changes": {"AddedPermissions": ["orphan"]}}]:
            await boss.send(8, body)
        await barrier(boss)
        assert [m["Cmd"] for m in await boss.drain(0.2)] == []
        assert [m["Cmd"] for m in await watcher.drain(0.2)] == []

    run(scenario())
    row = db.query("SELECT description FROM roles WHERE id = %s", (role,))[0]
    assert row["description"] == "new text"
    assert perms(db, "no-such-role") == []
    assert console(server, "No role id specified in update role")
    assert console(server, "User has not specified anything to update the role")
    assert console(server, "Failed to get role")


@pytest.mark.parametrize("start, direction, expected", [
    (1, 1, {0: 0, 1: 2, 2: 1}),      # down from 1: swaps with 2
    (2, 1, None),                    # down from the last: nothing
    (0, -1, None),                   # up from 0: nothing, whatever the direction value
    (0, 0, None),
    (0, 5, None),
    (1, -1, {0: 1, 1: 0, 2: 2}),     # up from 1: swaps with 0
    (1, 1.7, {0: 0, 1: 2, 2: 1}),    # truncated to 1
])
def test_move_role_table(admin_env, start, direction, expected):
    server, db, _ = admin_env
    ids = {0: master_id(db), 1: add_role(db, "One", 1), 2: add_role(db, "Two", 2)}
    _, token = add_user(db, "boss", ids[0])

    async def scenario():
        boss = await Client.open(server, token, "/admin-area/roles")
        body = {"RoleId": ids[start], "Direction": direction, "Extra": "kept"}
        await boss.send(9, body)
        await barrier(boss)
        return await boss.drain(0.2)

    got = run(scenario())
    now = orders(db)
    if expected is None:
        assert got == []
        assert now == {ids[k]: k for k in ids}
    else:
        assert [m["Cmd"] for m in got] == [21]
        assert got[0]["Body"] == {"RoleId": ids[start], "Direction": direction, "Extra": "kept"}
        assert now == {ids[k]: v for k, v in expected.items()}


def test_delete_role_closes_the_gap_and_an_unknown_role_changes_nothing(admin_env):
    server, db, logs = admin_env
    ids = [master_id(db), add_role(db, "One", 1, ["p.x", PAGE_RIGHT]), add_role(db, "Two", 2), add_role(db, "Three", 3)]
    _, token = add_user(db, "boss", ids[0])
    member_id, member_token = add_user(db, "member", ids[1])

    async def scenario():
        boss = await Client.open(server, token, "/admin-area/roles")
        member = await Client.open(server, member_token, "/admin-area/roles")
        await boss.send(10, {"RoleId": "no-such-role"})
        await boss.send(10, {"RoleId": ids[1]})
        assert await boss.wait(22) == {"RoleId": ids[1]}
        assert await member.wait(22) == {"RoleId": ids[1]}
        await barrier(boss)
        assert await boss.drain(0.2) == []
        assert member.closed is None  # the role's users stay connected

    run(scenario())
    assert orders(db) == {ids[0]: 0, ids[2]: 1, ids[3]: 2}
    assert perms(db, ids[1]) == []
    assert db.query("SELECT role_id FROM users WHERE id = %s", (member_id,))[0]["role_id"] == ids[1]
    wait_shipped(logs, f"has deleted the role {ids[1]}")


def test_get_roles_needs_one_of_four_permissions(admin_env):
    server, db, _ = admin_env
    mover = add_role(db, "Movers", 1, ["admin_area.roles.move_role_up_down"])
    _, mover_token = add_user(db, "mover", mover)
    _, plain_token = add_user(db, "plain", add_role(db, "Plain", 2, ["consoles.view"]))
    empty = add_role(db, "Empty", 3)

    answer = http("GET", f"{server.url}/v1/adminarea/roles", headers={"X-Authorization": mover_token})
    assert answer.status_code == 200
    data = answer.json()
    assert list(data) == ["Roles", "RolesPermissions"]
    assert [r["DisplayName"] for r in data["Roles"]] == ["Admin", "Movers", "Plain", "Empty"]
    by_role = {e["RoleId"]: e["Permissions"] for e in data["RolesPermissions"]}
    assert by_role[mover] == ["admin_area.roles.move_role_up_down"]
    assert by_role[empty] is None
    assert [e["RoleId"] for e in data["RolesPermissions"]] == [r["Id"] for r in data["Roles"]]

    refused = http("GET", f"{server.url}/v1/adminarea/roles", headers={"X-Authorization": plain_token})
    assert (refused.status_code, refused.text) == (401, "Unauthorized")


def test_role_commands_need_their_permission(admin_env):
    server, db, _ = admin_env
    role = add_role(db, "Updaters", 1, ["admin_area.roles.update_role"])
    _, token = add_user(db, "upd", role)

    async def scenario():
        client = await Client.open(server, token, "/admin-area/roles")
        for cmd, body in [(7, None), (9, {"RoleId": role, "Direction": 1}), (10, {"RoleId": role})]:
            await client.send(cmd, body)
            assert await client.wait(25) is None
        await barrier(client)
        assert await client.drain(0.2) == []

    run(scenario())
    assert len(orders(db)) == 2
