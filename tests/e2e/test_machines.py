"""POST /v1/machines against the real binary and a fake inventory service."""

import pytest

from fake_inventory import inventory, unreachable_url  # noqa: F401  (fixture)
from helpers import db_session, db_user, http


def entry(part, notes="", status=10, name="", thumbnail=""):
    return {"pk": part * 100, "notes": notes, "status": status, "part": part, "quantity": 1.0,
            "part_detail": {"pk": part, "name": name, "thumbnail": thumbnail, "IPN": "ipn"}}


def answer(part, notes="", status=10, name="", thumbnail=""):
    return {"Notes": notes, "Status": status, "Part": part, "part_detail": {"Name": name, "Thumbnail": thumbnail}}


class Env:
    def __init__(self, server, inv, token):
        self.server, self.inv, self.token = server, inv, token

    def machines(self, body, **kw):
        return http("POST", self.server.url + "/v1/machines", json=body, headers={"X-Authorization": self.token}, **kw)


def start(start_server, fresh_db, inv, base=None):
    env = inv.env()
    if base is not None:
        env["STORIX_API_BASE"] = base
    server = start_server(db=fresh_db, env=env)
    # No permission is needed beyond a login: the user's role holds none.
    fresh_db.execute("INSERT INTO roles (id, master, display_name, description, sorting_order)"
                     " VALUES ('plain', 0, 'Plain', '', 5)")
    return Env(server, inv, db_session(fresh_db, db_user(fresh_db, "tech", "tech-pw", "plain")))


@pytest.fixture
def env(start_server, fresh_db, inventory):  # noqa: F811
    env = start(start_server, fresh_db, inventory)
    env.inv.stock["5"] = [entry(7, "hall A", 10, "Lathe", "/media/lathe.png"), entry(8, name="Mill"),
                          entry(7, "hall B", 50, "Lathe"), entry(9, name="Press")]
    return env


@pytest.mark.parametrize("whitelist, blacklist, parts", [
    ([], [], [7, 8, 7, 9]),
    ([7], [], [7, 7]),
    ([7], [7], []),
    ([], [8, 9], [7, 7]),
    ([7, 9], [9], [7, 7]),
])
def test_filters(env, whitelist, blacklist, parts):
    r = env.machines({"Location": 5, "WhitelistParts": whitelist, "BlacklistParts": blacklist})
    assert r.status_code == 200
    assert r.headers["Content-Type"].startswith("application/json")
    assert [m["Part"] for m in r.json()] == parts


def test_answer_shape_and_the_one_request(env):
    r = env.machines({"location": 5, "whitelistparts": [7]})  # keys without regard to case
    assert r.json() == [answer(7, "hall A", 10, "Lathe", "/media/lathe.png"), answer(7, "hall B", 50, "Lathe")]
    [asked] = env.inv.requests
    assert asked["target"] == "/api/stock/?search=&offset=0&limit=50&location=5&part_detail=true&in_stock=0"
    assert asked["headers"]["Authorization"] == f"Token {env.inv.token}"


@pytest.mark.parametrize("body", [{"Location": 6}, {}])
def test_location_without_stock_gives_an_empty_list(env, body):
    r = env.machines(body)
    assert (r.status_code, r.text) == (200, "[]")


@pytest.mark.parametrize("body", [{"Location": "5"}, {"Location": 5, "WhitelistParts": ["7"]},
                                  {"Location": 5, "BlacklistParts": 7}, [1, 2]])
def test_body_of_the_wrong_shape_is_refused(env, body):
    r = env.machines(body)
    assert (r.status_code, r.text) == (400, "Bad Request")
    assert env.inv.requests == []


def test_needs_a_login(env):
    r = http("POST", env.server.url + "/v1/machines", json={"Location": 5})
    assert r.status_code == 401


@pytest.mark.parametrize("status, body, console", [
    (401, {"detail": "Invalid token."}, "Failed to unmarshal json, err: "),  # the token refused
    (404, {"detail": "Not found."}, "Failed to unmarshal json, err: "),
    (200, b"<html>garbage</html>", "Failed to unmarshal json, err: "),
    (200, [entry(7)], "Failed to unmarshal json, err: "),
    (200, {"results": [{"part": "7"}]}, "Failed to unmarshal json, err: "),
])
def test_service_failures_answer_500(env, status, body, console):
    env.inv.answer(status, body)
    r = env.machines({"Location": 5})
    assert r.status_code == 500
    env.server.wait_log(console)


def test_an_error_status_with_another_json_object_gives_an_empty_list(env):
    env.inv.answer(500, {"detail": "Server error"})
    r = env.machines({"Location": 5})
    assert (r.status_code, r.text) == (200, "[]")


@pytest.mark.parametrize("base, console", [
    ("", "Storix api request error: "),
    ("ftp://127.0.0.1:1", "Storix api request error: "),
    (None, "Failed to unmarshal json, err: "),  # nothing listens: status 0 and no body
])
def test_unusable_or_unreachable_service_answers_500(start_server, fresh_db, inventory, base,  # noqa: F811
                                                       console):
    env = start(start_server, fresh_db, inventory, base=unreachable_url() if base is None else base)
    r = env.machines({"Location": 5})
    assert r.status_code == 500
    env.server.wait_log(console)
    assert inventory.token not in env.server.stderr()
