"""Equipment documentation and the inventory client, against the real binary, MariaDB and a fake
inventory service."""

import base64
import json
import time
import uuid

import pytest

from fake_inventory import inventory, unreachable_url  # noqa: F401  (fixture)
from helpers import add_role, db_session, db_user, http

VIEW, CREATE, EDIT = ("equipment_documentation.view", "equipment_documentation.create",
                      "equipment_documentation.edit")
PNG = b"\x89PNG\r\n\x1a\n" + bytes(range(256))
GIF = b"GIF89a" + b"\x00\x01\x02"
EMPTY_RECORD = {"Id": "", "StockItemId": "", "Type": 0, "Title": "", "Notes": "", "CreatedByUserId": "",
                "CreatedAt": "0001-01-01T00:00:00Z", "UpdatedAt": "0001-01-01T00:00:00Z"}


def data_url(kind, data):
    return f"data:image/{kind};base64," + base64.b64encode(data).decode()


class Env:
    def __init__(self, server, db, inv, log_manager, token, user_id):
        self.server, self.db, self.inv, self.log_manager = server, db, inv, log_manager
        self.token, self.user_id = token, user_id

    def call(self, method, path, token=None, **kw):
        headers = {"X-Authorization": token or self.token}
        return http(method, self.server.url + "/v1" + path, headers=headers, **kw)

    def create(self, notes, stock="42", type_=1, title="Pump", **kw):
        return self.call("POST", "/equipment/documentation/create",
                         json={"stockItemId": stock, "type": type_, "title": title, "notes": notes}, **kw)

    def edit(self, doc_id, notes, type_=2, title="Pump v2"):
        return self.call("POST", "/equipment/documentation/edit",
                         json={"documentationId": doc_id, "type": type_, "title": title, "notes": notes})

    def rows(self, stock="42"):
        return self.db.query("SELECT * FROM equipment_documentations WHERE stock_item_id = %s"
                             " ORDER BY created_at", (stock,))

    def folder(self, doc_id=""):
        return self.server.workdir / "public" / "equipmentdocumentation" / doc_id

    def files(self, doc_id):
        return sorted(p.name for p in self.folder(doc_id).iterdir())

    def shipped(self):
        return [entry for r in self.log_manager.requests if r["json"] for entry in r["json"].get("Logs", [])]

    def wait_shipped(self, text, timeout=5):
        deadline = time.monotonic() + timeout
        while not any(text in entry for entry in self.shipped()):
            assert time.monotonic() < deadline, (text, self.shipped())
            time.sleep(0.05)


def start(start_server, fresh_db, inv, log_manager, permissions=(VIEW, CREATE, EDIT), base=None):
    env = inv.env()
    if base is not None:
        env["STORIX_API_BASE"] = base
    server = start_server(db=fresh_db, env=env, log_manager=log_manager)
    user_id = db_user(fresh_db, "tech", "tech-pw", add_role(fresh_db, permissions=permissions))
    return Env(server, fresh_db, inv, log_manager, db_session(fresh_db, user_id), user_id)


@pytest.fixture
def env(start_server, fresh_db, inventory, log_manager):  # noqa: F811
    return start(start_server, fresh_db, inventory, log_manager)


# -------------------------------------------------------------------------------------------- create

def test_create_stores_notes_in_order_and_one_file_per_picture(env):
    r = env.create([{"Image": data_url("png", PNG), "Description": "front"}, {"Description": "no picture"}])
    assert (r.status_code, r.json()) == (200, {"message": "ok"})

    [row] = env.rows()
    notes = json.loads(row["notes"])
    assert [n["Description"] for n in notes] == ["front", "no picture"]
    assert list(notes[0]) == ["Image", "Description"]
    assert notes[0]["Image"].endswith(".png") and uuid.UUID(notes[0]["Image"][:-4]).version == 4
    assert notes[1]["Image"] == ""
    assert (row["type"], row["title"], row["created_by_user_id"]) == (1, "Pump", env.user_id)
    assert row["created_at"] == row["updated_at"]
    assert env.files(row["id"]) == [notes[0]["Image"]]
    assert (env.folder(row["id"]) / notes[0]["Image"]).read_bytes() == PNG
    # The static route serves the picture.
    served = http("GET", f"{env.server.url}/equipmentdocumentation/{row['id']}/{notes[0]['Image']}")
    assert served.content == PNG
    env.wait_shipped(f"User {env.user_id} has created the equipment document {row['id']} for the stock item 42"
                     f" with the title Pump type 1 description {row['notes']}")


@pytest.mark.parametrize("notes, stored, extensions", [
    ([{"Image": data_url("gif", GIF)}], None, [".jpeg"]),
    ([{"Image": "data:image/png;base64;charset=x," + base64.b64encode(PNG).decode()}], None, [".jpeg"]),
    ([], "null", []),
    (None, "null", []),
])
def test_create_picture_types_and_empty_notes(env, notes, stored, extensions):
    assert env.create(notes).status_code == 200
    [row] = env.rows()
    if stored is not None:
        assert row["notes"] == stored
    assert [name[name.rindex("."):] for name in env.files(row["id"])] == extensions


@pytest.mark.parametrize("notes, console", [
    ([{"Image": data_url("png", PNG)}, {"Description": 5}], "Failed to unmarshal json, err: "),
    ([{"Description": "x"}, "text"], "Failed to unmarshal json, err: "),
    ({"Image": "x"}, "Failed to unmarshal json, err: "),
    ([{"Image": data_url("png", PNG)}, {"Image": "data:image/png;base64"}], "Failed to decode base64 string, err: "),
    ([{"Image": "data:image/png;base64,not base64!"}], "Failed to decode base64 string, err: "),
])
def test_create_that_fails_stores_nothing(env, notes, console):
    r = env.create(notes)
    assert r.status_code == 500
    env.server.wait_log(console)
    assert env.rows() == []
    assert list(env.folder().iterdir()) == []


MISSING = object()


@pytest.mark.parametrize("change", [
    {"type": 0}, {"title": "x" * 61}, {"title": ""}, {"stockItemId": "42a"}, {"stockItemId": " 42"},
    {"stockItemId": MISSING}, {"notes": MISSING}, {"type": 256}, {"type": "1"}, {"notes": "[]", "type": -1},
])
def test_create_refuses_invalid_bodies(env, change):
    body = {"stockItemId": "42", "type": 1, "title": "Pump", "notes": []}
    body.update(change)
    body = {k: v for k, v in body.items() if v is not MISSING}
    r = env.call("POST", "/equipment/documentation/create", json=body)
    assert (r.status_code, r.text) == (400, "Bad Request")
    assert env.rows() == []


def test_title_of_sixty_characters_and_leading_zeros_pass(env):
    assert env.create([], stock="0042", title="é" * 60).status_code == 200
    assert len(env.rows("0042")) == 1


@pytest.mark.parametrize("permission, method, path", [
    (VIEW, "GET", "/equipment/documentations/42"),
    (VIEW, "GET", "/equipment/documentation/42/" + str(uuid.uuid4())),
    (CREATE, "POST", "/equipment/documentation/create"),
    (EDIT, "POST", "/equipment/documentation/edit"),
])
def test_each_endpoint_needs_its_permission(start_server, fresh_db, inventory, log_manager,  # noqa: F811
                                            permission, method, path):
    others = [p for p in (VIEW, CREATE, EDIT) if p != permission]
    env = start(start_server, fresh_db, inventory, log_manager, permissions=others)
    r = env.call(method, path, json={"stockItemId": "42", "type": 1, "title": "t", "notes": []})
    assert (r.status_code, r.text) == (401, "Unauthorized")
    assert http(method, env.server.url + "/v1" + path).status_code == 401  # no session at all
    assert env.rows() == []


# ---------------------------------------------------------------------------------------------- list

def insert_docs(db, stock, count):
    ids = []
    for i in range(count):
        doc_id = str(uuid.uuid4())
        db.execute("INSERT INTO equipment_documentations (id, stock_item_id, type, title, notes, created_by_user_id,"
                   " created_at, updated_at) VALUES (%s, %s, 1, %s, 'null', 'u', "
                   " DATE_SUB(NOW(3), INTERVAL %s MINUTE), NOW(3))", (doc_id, stock, f"doc{i}", 10 - i))
        ids.append(doc_id)
    return ids  # oldest first


def test_list_pages_newest_first_and_asks_the_service_only_for_an_empty_page(env):
    ids = insert_docs(env.db, "42", 4)
    env.inv.items["42"] = {"pk": 42}

    def page(query):
        r = env.call("GET", "/equipment/documentations/42" + query)
        assert r.status_code == 200
        return r.json()

    first = page("?page=1")
    assert [d["Id"] for d in first["Documentations"]] == ids[::-1][:3]
    assert (first["Status"], first["TotalPages"]) == (200, 2)
    assert set(first["Documentations"][0]) == set(EMPTY_RECORD)
    assert page("") == first and page("?page=0") == first and page("?page=-3") == first
    second = page("?page=2")
    assert ([d["Id"] for d in second["Documentations"]], second["TotalPages"]) == ([ids[0]], 2)
    assert env.inv.requests_to("/api/stock/42/") == []

    third = page("?page=3")
    assert third == {"Status": 200, "Documentations": None, "TotalPages": 0}
    [asked] = env.inv.requests_to("/api/stock/42/")
    assert asked["headers"]["Authorization"] == f"Token {env.inv.token}"
    env.wait_shipped(f"User {env.user_id} has viewed equipment documentation of the stock item 42. StatusCode: 200")

    assert env.call("GET", "/equipment/documentations/42?page=x").status_code == 400
    assert env.call("GET", "/equipment/documentations/4x2").status_code == 400


def test_list_of_an_item_the_service_does_not_know(env):
    r = env.call("GET", "/equipment/documentations/77")
    assert (r.status_code, r.json()) == (200, {"Status": 404, "Documentations": None, "TotalPages": 0})
    env.server.wait_log("Storix stock item not found, code: 404")
    env.wait_shipped("StorixApiRequestClient err: storix stock item not found statusCode: 404")
    env.wait_shipped("of the stock item 77. StatusCode: 404")


# ------------------------------------------------------------------------------------------ read one

def test_read_one_needs_both_ids_to_match(env):
    [doc_id] = insert_docs(env.db, "42", 1)
    r = env.call("GET", f"/equipment/documentation/42/{doc_id}")
    assert r.status_code == 200
    assert (r.json()["Id"], r.json()["StockItemId"], r.json()["Title"]) == (doc_id, "42", "doc0")
    for path in (f"/equipment/documentation/43/{doc_id}", f"/equipment/documentation/42/{uuid.uuid4()}"):
        r = env.call("GET", path)
        assert (r.status_code, r.json()) == (200, EMPTY_RECORD)
    assert env.call("GET", f"/equipment/documentation/x42/{doc_id}").status_code == 400


# ---------------------------------------------------------------------------------------------- edit

def test_edit_keeps_drops_and_adds_pictures_and_removes_strays(env):
    assert env.create([{"Image": data_url("png", PNG), "Description": "keep"},
                       {"Image": data_url("png", PNG + b"2"), "Description": "drop"},
                       {"Description": "text only"}]).status_code == 200
    [before] = env.rows()
    kept, dropped = (n["Image"] for n in json.loads(before["notes"])[:2])
    (env.folder(before["id"]) / "stray.txt").write_text("left over")
    time.sleep(0.01)

    r = env.edit(before["id"], [{"Image": kept, "Description": "keep, edited"},
                                {"Image": data_url("gif", GIF), "Description": "new"},
                                {"Image": "", "Description": "text only"}])
    assert (r.status_code, r.json()) == (200, {"message": "ok"})

    [after] = env.rows()
    notes = json.loads(after["notes"])
    assert [n["Description"] for n in notes] == ["keep, edited", "new", "text only"]
    added = notes[1]["Image"]
    assert notes[0]["Image"] == kept and added.endswith(".jpeg") and notes[2]["Image"] == ""
    assert env.files(after["id"]) == sorted([kept, added])
    assert (env.folder(after["id"]) / added).read_bytes() == GIF
    assert dropped not in env.files(after["id"])
    assert (after["type"], after["title"]) == (2, "Pump v2")
    assert (after["stock_item_id"], after["created_by_user_id"], after["created_at"]) == \
        ("42", env.user_id, before["created_at"])
    assert after["updated_at"] > before["updated_at"]
    env.wait_shipped(f"User {env.user_id} has updated the equipment document {after['id']} to title Pump v2 type 2"
                     f" and description {after['notes']}")

    # Sending the same notes back keeps every file.
    assert env.edit(after["id"], notes).status_code == 200
    assert env.files(after["id"]) == sorted([kept, added])


@pytest.mark.parametrize("doc_id", ["", "not-stored", "../../../etc", "."])
def test_edit_of_a_documentation_that_is_not_stored_changes_nothing(env, doc_id):
    assert env.create([{"Image": data_url("png", PNG)}]).status_code == 200
    [row] = env.rows()
    r = env.edit(doc_id, [{"Image": data_url("png", PNG)}])
    assert r.status_code == 500
    assert env.rows() == [row]
    assert len(env.files(row["id"])) == 1
    assert sorted(p.name for p in env.folder().iterdir()) == [row["id"]]


def test_edit_with_a_bad_picture_changes_nothing(env):
    assert env.create([{"Image": data_url("png", PNG)}]).status_code == 200
    [row] = env.rows()
    before = env.files(row["id"])
    r = env.edit(row["id"], [{"Image": data_url("png", PNG)}, {"Image": "data:no-comma"}])
    assert r.status_code == 500
    env.server.wait_log("Failed to decode base64 string, err: ")
    assert env.rows() == [row]
    assert env.files(row["id"]) == before


# ----------------------------------------------------------------------------------------- thumbnail

def test_thumbnail_is_passed_through_without_any_login(env):
    env.inv.items["42"] = {"pk": 42, "part_detail": {"name": "Lathe", "thumbnail": "media/part_images/lathe.gif"}}
    env.inv.files["/media/part_images/lathe.gif"] = GIF
    r = http("GET", env.server.url + "/v1/equipment/thumbnail/42")
    assert (r.status_code, r.headers["Content-Type"], r.content) == (200, "image/png", GIF)
    assert all(q["headers"]["Authorization"] == f"Token {env.inv.token}" for q in env.inv.requests)


@pytest.mark.parametrize("item, console", [
    (None, "Failed to unmarshal json, err: "),                                    # unknown item: 404, no body
    ({"pk": 1, "part_detail": {"thumbnail": None}}, "Failed to unmarshal json, err: "),
    ({"pk": 1, "part_detail": "lathe"}, "Failed to unmarshal json, err: "),
    ({"pk": 1}, "Failed to unmarshal json, err: "),
    ({"pk": 1, "part_detail": {"thumbnail": 5}}, "Failed to unmarshal json, err: "),
    ({"pk": 1, "part_detail": {"thumbnail": "media/missing.png"}}, "Storix thumbnail request failed, code: 404"),
])
def test_thumbnail_failures_answer_500(env, item, console):
    if item is not None:
        env.inv.items["42"] = item
    r = http("GET", env.server.url + "/v1/equipment/thumbnail/42")
    assert r.status_code == 500
    env.server.wait_log(console)


def test_thumbnail_refuses_a_stock_id_that_is_not_digits(env):
    assert http("GET", env.server.url + "/v1/equipment/thumbnail/4a2").status_code == 400
    assert env.inv.requests == []


# ------------------------------------------------------------------------------------ inventory client

def test_empty_base_is_an_error_and_answers_500(start_server, fresh_db, inventory, log_manager):  # noqa: F811
    env = start(start_server, fresh_db, inventory, log_manager, base="")
    assert env.call("GET", "/equipment/documentations/42").status_code == 500
    env.server.wait_log("Failed to parse request, err: ")
    env.server.wait_log("Storix api request error: ")
    assert http("GET", env.server.url + "/v1/equipment/thumbnail/42").status_code == 500


def test_refused_token_drops_the_body_and_is_logged_without_the_token(env):
    env.inv.items["42"] = {"pk": 42, "part_detail": {"thumbnail": "media/t.png"}}
    env.inv.files["/media/t.png"] = PNG
    # The service refuses with a JSON body that would otherwise be a usable stock item.
    env.inv.answer(401, {"part_detail": {"thumbnail": "media/t.png"}})
    r = env.call("GET", "/equipment/documentations/42")
    assert r.json() == {"Status": 401, "Documentations": None, "TotalPages": 0}
    assert http("GET", env.server.url + "/v1/equipment/thumbnail/42").status_code == 500
    env.server.wait_log("storix not authorized, code: 401")
    env.server.wait_log("Failed to unmarshal json, err: ")
    env.wait_shipped("StorixApiRequestClient err: storix not authorized statusCode: 401")
    assert env.inv.token not in env.server.stderr() + env.server.stdout()
    assert not any(env.inv.token in entry for entry in env.shipped())


def test_other_error_statuses_keep_their_body(env):
    env.inv.answer(500, {"part_detail": {"thumbnail": "media/t.png"}})
    r = env.call("GET", "/equipment/documentations/42")
    assert r.json()["Status"] == 500
    # The stock item's body of the 500 answer is read: the thumbnail request then also gets the 500.
    assert http("GET", env.server.url + "/v1/equipment/thumbnail/42").status_code == 500
    env.server.wait_log("Storix thumbnail request failed, code: 500")
    assert [q["path"] for q in env.inv.requests][-2:] == ["/api/stock/42/", "/media/t.png"]


def test_garbage_from_the_service(env):
    env.inv.answer(200, b"\x00\xffnot json")
    assert env.call("GET", "/equipment/documentations/42").json()["Status"] == 200
    assert http("GET", env.server.url + "/v1/equipment/thumbnail/42").status_code == 500
    env.server.wait_log("Failed to unmarshal json, err: ")


def test_service_down_gives_status_0(start_server, fresh_db, inventory, log_manager):  # noqa: F811
    env = start(start_server, fresh_db, inventory, log_manager, base=unreachable_url())
    r = env.call("GET", "/equipment/documentations/42")
    assert (r.status_code, r.json()) == (200, {"Status": 0, "Documentations": None, "TotalPages": 0})
    assert http("GET", env.server.url + "/v1/equipment/thumbnail/42").status_code == 500


def test_slow_service_hits_the_time_limit(env):
    env.inv.answer(200, {"pk": 42}, delay=25)
    started = time.monotonic()
    r = env.call("GET", "/equipment/documentations/42", timeout=30)
    elapsed = time.monotonic() - started
    assert r.json() == {"Status": 0, "Documentations": None, "TotalPages": 0}
    assert 8 <= elapsed < 20, elapsed  # the client's overall limit is 10 s
