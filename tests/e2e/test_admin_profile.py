"""A user's own profile changes and API keys over real sockets."""


from admin_common import Client, add_role, add_user, admin_env, barrier, console, run, wait_shipped  # noqa: F401
from helpers import b64, bcrypt_check, db_session


def user_row(db, user_id):
    return db.query("SELECT username, email, password, updated_at FROM users WHERE id = %s", (user_id,))[0]


def test_profile_table(admin_env):
    server, db, logs = admin_env
    role = add_role(db, "Staff", 1)
    me, token = add_user(db, "me", role, password="old-secret", email="me@example.test")
    add_user(db, "taken", role, email="taken@example.test")
    _, other_token = add_user(db, "other", role)

    cases = [
        # (changes, answer to my page, answer on the other user's page, stored name, stored email)
        ({"username": "x"}, {"UserId": me, "Changes": {}}, True, "me", "me@example.test"),
        ({"username": "me"}, {"UserId": me, "Result": 0}, False, "me", "me@example.test"),
        ({"username": "free", "email": "taken@example.test"}, {"UserId": me, "Result": 1}, False, "me",
         "me@example.test"),
        ({"username": "free", "oldPassword": b64("wrong-secret"), "newPassword": b64("new-secret")},
         {"UserId": me, "Result": 2}, False, "me", "me@example.test"),
        ({"oldPassword": b64("12345"), "newPassword": b64("new-secret")}, {"UserId": me, "Result": 2}, False, "me",
         "me@example.test"),
        ({"oldPassword": "%%%", "newPassword": b64("new-secret")}, {"UserId": me, "Result": 2}, False, "me",
         "me@example.test"),
        ({"oldPassword": b64("old-secret")}, None, False, "me", "me@example.test"),
        ({"username": 5}, None, False, "me", "me@example.test"),
        ({"username": "newme", "email": "new@example.test"},
         {"UserId": me, "Changes": {"Username": "newme", "Email": "new@example.test"}}, True, "newme",
         "new@example.test"),
    ]

    async def scenario():
        mine = await Client.open(server, token, "/user-profile")
        second_page = await Client.open(server, token, "/users")  # same session
        other = await Client.open(server, other_token, "/users")
        for changes, answer, broadcast, name, email in cases:
            await mine.send(6, {"changes": changes})
            await barrier(mine)
            got = await mine.drain(0.1)
            assert got == ([] if answer is None else [{"Cmd": 18, "Body": answer}]), changes
            assert await second_page.drain(0.05) == got, changes
            assert await other.drain(0.1) == ([{"Cmd": 18, "Body": answer}] if broadcast else []), changes
            row = user_row(db, me)
            assert (row["username"], row["email"]) == (name, email), changes
            assert bcrypt_check("old-secret", row["password"]), changes
        await mine.send(6, {"changes": "text"})
        await barrier(mine)
        assert await mine.drain(0.1) == []

    run(scenario())
    assert console(server, "Incorrect password")
    wait_shipped(logs, f"User {me} has updated his account with the following changes")


def test_password_change_ends_every_connection_and_session(admin_env):
    server, db, logs = admin_env
    role = add_role(db, "Staff", 1)
    me, token = add_user(db, "me", role, password="old-secret")
    second_token = db_session(db, me)  # a second login of the same user

    async def scenario():
        pages = [await Client.open(server, token, "/user-profile"), await Client.open(server, second_token)]
        await pages[0].send(6, {"changes": {"username": "renamed", "oldPassword": b64("old-secret"),
                                            "newPassword": b64("brand-new")}})
        for page in pages:
            assert await page.wait_closed() == (4002, "")
            assert all(m["Cmd"] != 18 for m in page.inbox)

    run(scenario())
    row = user_row(db, me)
    assert bcrypt_check("brand-new", row["password"]) and row["username"] == "renamed"
    assert db.query("SELECT id FROM user_sessions WHERE user_id = %s", (me,)) == []
    wait_shipped(logs, f"{me} has changed his password")


def test_api_keys_reach_only_the_owners_profile_pages_and_foreign_keys_stay(admin_env):
    server, db, logs = admin_env
    role = add_role(db, "Staff", 1)
    me, token = add_user(db, "me", role)
    other, other_token = add_user(db, "other", role)
    db.execute("INSERT INTO user_api_keys (id, token, user_id, name, usage_count, created_at)"
               " VALUES ('foreign-key', 'tok', %s, 'theirs', 0, NOW(3))", (other,))

    async def scenario():
        profile = await Client.open(server, token, "/user-profile")
        elsewhere = await Client.open(server, token, "/users")
        other_profile = await Client.open(server, other_token, "/user-profile")
        await profile.send(19, {"Name": "ci"})
        await profile.send(19, {"Name": "ci"})
        first, second = await profile.wait(30), await profile.wait(30)
        await profile.send(20, {"Id": "foreign-key"})
        assert await profile.wait(31) == "foreign-key"
        await profile.send(20, {"Id": first["Id"]})
        assert await profile.wait(31) == first["Id"]
        await barrier(profile)
        assert await elsewhere.drain(0.1) == []
        assert await other_profile.drain(0.1) == []
        return first, second

    first, second = run(scenario())
    assert list(first) == ["Id", "Token", "UserId", "Name", "UsageCount", "CreatedAt", "LastUsed"]
    assert (first["UserId"], first["Name"], first["UsageCount"], first["LastUsed"]) == (me, "ci", 0,
                                                                                        "0001-01-01T00:00:00Z")
    assert len(first["Token"]) == 36 and first["Token"] != second["Token"]
    keys = {r["id"]: r["user_id"] for r in db.query("SELECT id, user_id FROM user_api_keys")}
    assert keys == {"foreign-key": other, second["Id"]: me}
    wait_shipped(logs, f"User {me} has deleted one of its api keys")
