"""Notifications: creation by user, role and permission, paging, and deleting one's own over the socket."""

import uuid

from admin_common import Client, add_role, add_user, admin_env, barrier, run  # noqa: F401
from helpers import http


def post(server, token, body):
    return http("POST", f"{server.url}/v1/notifications", json=body, headers={"X-Authorization": token})


def add_notifications(db, user_id, count):
    ids = []
    for i in range(count):
        nid = str(uuid.uuid4())
        db.execute("INSERT INTO notifications (id, type, user_id, title, created_at)"
                   " VALUES (%s, 1, %s, %s, DATE_ADD('2024-01-01', INTERVAL %s MINUTE))", (nid, user_id, f"n{i}", i))
        ids.append(nid)
    return ids


def test_addressing_ways_and_answers(admin_env):
    server, db, _ = admin_env
    role = add_role(db, "Staff", 1, ["consoles.view"])
    other_role = add_role(db, "Other", 2)
    me, token = add_user(db, "me", role)
    second, _ = add_user(db, "second", role)
    lonely, _ = add_user(db, "lonely", other_role)
    admin = db.query("SELECT id FROM users WHERE username = 'admin'")[0]["id"]  # master role: every permission

    cases = [
        ({"Type": 1, "Title": "t", "UserIds": [me], "RoleIds": [role]}, 200, [me, second]),
        ({"Type": 2, "Title": "t", "NeededPermission": "consoles.view", "UserIds": [lonely]}, 200,
         [lonely, me, second, admin]),
        ({"Type": 1, "Title": "t", "NeededPermission": "no.such.permission"}, 422, []),
        ({"Type": 1, "Title": "t", "UserIds": ["nobody"]}, 422, []),
        ({"Type": 1, "Title": "t"}, 400, []),
        ({"Type": 0, "Title": "t", "UserIds": [me]}, 400, []),
        ({"Type": 1, "Title": "", "UserIds": [me]}, 400, []),
        ({"Type": 1, "Title": "x" * 256, "UserIds": [me]}, 400, []),
        ({"type": 3, "title": "lower-case keys", "userids": [lonely]}, 200, [lonely]),
    ]
    for body, status, receivers in cases:
        before = {r["id"] for r in db.query("SELECT id FROM notifications")}
        answer = post(server, token, body)
        assert answer.status_code == status, (body, answer.text)
        if status == 200:
            assert answer.text == "OK"
        new = db.query("SELECT id, user_id, type, title FROM notifications")
        new = [r for r in new if r["id"] not in before]
        assert sorted(r["user_id"] for r in new) == sorted(receivers), body


def test_push_paging_and_deleting_own_notifications(admin_env):
    server, db, _ = admin_env
    role = add_role(db, "Staff", 1)
    me, token = add_user(db, "me", role)
    other, other_token = add_user(db, "other", role)
    mine = add_notifications(db, me, 15)
    theirs = add_notifications(db, other, 10)

    page2 = http("GET", f"{server.url}/v1/notifications?page=2", headers={"X-Authorization": token}).json()
    assert page2["TotalPages"] == 2
    assert [n["Title"] for n in page2["Notifications"]] == ["n4", "n3", "n2", "n1", "n0"]
    assert list(page2["Notifications"][0]) == ["Id", "Type", "UserId", "Title", "CreatedAt"]
    first = http("GET", f"{server.url}/v1/notifications", headers={"X-Authorization": token}).json()
    assert [n["Title"] for n in first["Notifications"]][:2] == ["n14", "n13"]
    bad = http("GET", f"{server.url}/v1/notifications?page=x", headers={"X-Authorization": token})
    assert bad.status_code == 400

    async def scenario():
        other_pages = [await Client.open(server, other_token, "/a"), await Client.open(server, other_token)]
        me_page = await Client.open(server, token)
        assert post(server, token, {"Type": 4, "Title": "eleventh", "UserIds": [other]}).status_code == 200
        for page in other_pages:
            pushed = await page.wait(41)
            assert pushed["TotalPages"] == 2
            assert pushed["Notification"]["Title"] == "eleventh" and pushed["Notification"]["Type"] == 4
        await barrier(me_page)
        assert await me_page.drain(0.1) == []

        await me_page.send(25, {"notificationId": theirs[0]})  # another user's: nothing deleted
        assert await me_page.wait(43) == theirs[0]
        await me_page.send(25, {"notificationId": mine[0]})
        assert await me_page.wait(43) == mine[0]
        await other_pages[0].send(24)
        for page in other_pages:
            assert await page.wait(42) is None

    run(scenario())
    assert db.query("SELECT COUNT(*) AS n FROM notifications WHERE user_id = %s", (other,))[0]["n"] == 0
    left = {r["id"] for r in db.query("SELECT id FROM notifications WHERE user_id = %s", (me,))}
    assert len(left) == 14 and mine[0] not in left
    empty = http("GET", f"{server.url}/v1/notifications", headers={"X-Authorization": other_token}).json()
    assert empty == {"Notifications": [], "TotalPages": 0}
