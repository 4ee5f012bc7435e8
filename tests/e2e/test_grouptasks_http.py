"""Group task HTTP endpoints against the real binary: the API start and its refusals, the task list by
page, and one task's steps with the live inputs and lock holder of a waiting step."""

import asyncio
import json
import time
import uuid

import pytest
import websockets

from helpers import add_role, db_api_key, db_session, db_user, http

OPS = ["new_task", "view"]
PADDED = "text/javascript; charset=utf-8"


def write_group(workdir, folder, index):
    path = workdir / "groupTasks" / "groups" / folder
    path.mkdir(parents=True, exist_ok=True)
    (path / "index.json").write_text(json.dumps(index))


def add_api_key(db, user_id):
    return db_api_key(db, user_id)[1]


def wait_rows(db, sql, args, timeout=5):
    deadline = time.monotonic() + timeout
    while True:
        rows = db.query(sql, args)
        if rows or time.monotonic() > deadline:
            return rows
        time.sleep(0.05)


@pytest.fixture
def env(start_server, fresh_db, tmp_path):
    workdir = tmp_path / "srv"
    step_with_input = {"name": "ask", "scriptPath": "ask.py",
                       "parameters": [{"parameterName": "p", "type": "text", "displayName": "P"}]}
    write_group(workdir, "g_inputs", {
        "category": "Ops", "name": "With inputs", "tasks": [step_with_input, step_with_input],
        "globalInputs": [{"parameterName": "host"}, {"parameterName": "port"}]})
    write_group(workdir, "g_empty", {"category": "Ops", "name": "No tasks", "globalInputs": []})
    write_group(workdir, "g_plain", {"category": "Ops", "name": "Plain", "tasks": [step_with_input]})
    server = start_server(db=fresh_db, workdir=workdir)

    perms = [f"group_tasks.overview.ops.{p}" for p in OPS] + ["group_tasks.overview.gone.view"]
    user = db_user(fresh_db, "starter", "secret-pw", add_role(fresh_db, permissions=perms + ["user_profile.api_keys"]))
    no_keys = db_user(fresh_db, "nokeys", "secret-pw", add_role(fresh_db, permissions=perms))
    return {"server": server, "db": fresh_db, "user": user, "key": add_api_key(fresh_db, user),
            "session": db_session(fresh_db, user), "nokeys_key": add_api_key(fresh_db, no_keys)}


def start(env, body, key=None):
    return http("POST", env["server"].url + "/v1/grouptasks/start",
                headers={"X-Api-Key": key or env["key"]}, json=body)


def test_api_start_table(env):
    db = env["db"]
    base = {"Category": "Ops", "GroupId": "g_inputs", "Description": "d"}
    ok_inputs = [{"port": "80", "extra": "dropped"}, {"host": "h1"}]
    cases = [
        # label, body changes, status, padded error, stored global inputs (None: nothing stored)
        ("inputs in the group's order, extra dropped", {"GlobalInputs": ok_inputs}, 200, None,
         [{"parameterName": "host", "value": "h1"}, {"parameterName": "port", "value": "80"}]),
        ("two inputs in one object", {"GlobalInputs": [{"host": "a", "port": "1"}]}, 200, None,
         [{"parameterName": "host", "value": "a"}, {"parameterName": "port", "value": "1"}]),
        ("empty value counts as missing", {"GlobalInputs": [{"host": "h1", "port": ""}]}, 422, None, None),
        ("missing input", {"GlobalInputs": [{"host": "h1"}]}, 422, None, None),
        ("group without tasks", {"GroupId": "g_empty", "GlobalInputs": []}, 422, None, None),
        ("category case", {"Category": "ops", "GlobalInputs": ok_inputs}, 400, "Category not found", None),
        ("unknown category", {"Category": "Nope", "GlobalInputs": ok_inputs}, 401, None, None),
        ("unknown group", {"GroupId": "../g_inputs", "GlobalInputs": ok_inputs}, 400, "GroupId not found", None),
        ("number as value", {"GlobalInputs": [{"host": "h1", "port": 80}]}, 400, None, None),
        ("not a list", {"GlobalInputs": {"host": "h1"}}, 400, None, None),
        ("no global inputs in the group", {"GroupId": "g_plain", "GlobalInputs": []}, 200, None, "null"),
    ]
    for label, changes, status, padded, stored in cases:
        description = f"case {label}"
        res = start(env, {**base, **changes, "Description": description})
        assert res.status_code == status, (label, res.text)
        if padded:
            assert res.text == 'callback({"err":"%s"});' % padded, label
            assert res.headers["Content-Type"] == PADDED, label
            assert res.headers["X-Content-Type-Options"] == "nosniff", label
        elif status != 200:
            assert res.text == {400: "Bad Request", 401: "Unauthorized", 422: "Unprocessable Entity"}[status]
        else:
            assert res.text == "OK"
        rows = db.query("SELECT category, group_id, group_name, number_of_steps, global_inputs FROM group_tasks"
                        " WHERE description = %s", (description,))
        if stored is None:
            assert rows == [], label
            continue
        assert len(rows) == 1, label
        row = rows[0]
        if stored == "null":
            assert row["global_inputs"] in (None, "null"), label
            assert (row["group_id"], row["group_name"], row["number_of_steps"]) == ("g_plain", "Plain", 1)
        else:
            assert json.loads(row["global_inputs"]) == stored, label
            assert (row["category"], row["group_id"], row["group_name"], row["number_of_steps"]) == (
                "Ops", "g_inputs", "With inputs", 2)


def test_api_start_refusals_before_the_group_is_looked_at(env):
    # Without "user_profile.api_keys" the new_task permission is not enough, key or session.
    body = {"Category": "Ops", "GroupId": "g_plain", "Description": "x", "GlobalInputs": []}
    assert start(env, body, key=env["nokeys_key"]).status_code == 401
    res = start(env, {"Category": "Ops", "GroupId": "g_plain", "GlobalInputs": []})
    assert res.status_code == 400
    assert res.json() == [{"FailedField": "ApiGroupTaskRequest.Description", "Tag": "required", "Value": ""}]
    res = http("POST", env["server"].url + "/v1/grouptasks/start", headers={"X-Api-Key": env["key"],
               "Content-Type": "application/json"}, data=b'{"Category":')
    assert res.status_code == 400 and res.headers["Content-Type"].startswith("application/json")
    assert env["db"].query("SELECT id FROM group_tasks") == []


def test_list_pages_newest_first_and_unloaded_category(env):
    db = env["db"]
    for i in range(6):
        for category in ("Ops", "Gone"):
            db.execute("INSERT INTO group_tasks (id, category, group_id, description, status, started_at)"
                       " VALUES (%s, %s, 'g_plain', %s, 1, DATE_ADD('2024-01-01', INTERVAL %s MINUTE))",
                       (str(uuid.uuid4()), category, f"t{i}", i))
    headers = {"X-Authorization": env["session"]}
    url = env["server"].url + "/v1/grouptasks/"
    page1 = http("GET", url + "Ops?page=1", headers=headers).json()
    page2 = http("GET", url + "Ops?page=2", headers=headers).json()
    assert list(page1) == ["CategoryGroup", "GroupTasks", "TotalPages"]
    assert [t["Description"] for t in page1["GroupTasks"]] == ["t5", "t4", "t3", "t2", "t1"]
    assert [t["Description"] for t in page2["GroupTasks"]] == ["t0"]
    assert page1["TotalPages"] == page2["TotalPages"] == 2
    assert page1["CategoryGroup"]["category"] == "Ops"
    assert [g["id"] for g in page1["CategoryGroup"]["groups"]] == ["g_empty", "g_inputs", "g_plain"]

    gone = http("GET", url + "Gone", headers=headers).json()
    assert gone["CategoryGroup"] == {"category": "", "groups": None}
    assert len(gone["GroupTasks"]) == 5 and gone["TotalPages"] == 2
    assert http("GET", url + "Other", headers=headers).status_code == 401
    assert http("GET", url + "Ops?page=x", headers=headers).status_code == 400


def test_steps_show_live_inputs_and_lock_holder_of_a_waiting_step(env):
    db, server = env["db"], env["server"]
    assert start(env, {"Category": "Ops", "GroupId": "g_plain", "Description": "wait",
                       "GlobalInputs": []}).status_code == 200
    task_id = wait_rows(db, "SELECT id FROM group_tasks WHERE description = 'wait'", None)[0]["id"]
    step = wait_rows(db, "SELECT id FROM group_task_steps WHERE group_tasks_id = %s AND status = 5", (task_id,))
    assert step, "step 1 did not wait for input"
    # A finished step of the same task keeps its stored values.
    db.execute("INSERT INTO group_task_steps (id, group_tasks_id, step, status, inputs) VALUES (%s, %s, 9, 1, %s)",
               (str(uuid.uuid4()), task_id, '[{"parameterName":"p","value":"stored"}]'))

    headers = {"X-Authorization": env["session"]}
    url = f"{server.url}/v1/grouptasks/Ops/steps/{task_id}"

    async def lock_and_read():
        ws = await websockets.connect(f"{server.ws_url}?auth={env['session']}", open_timeout=10,
                                      close_timeout=2, ping_interval=None)
        await ws.send(json.dumps({"Cmd": 5, "Body": {
            "lockedByUserId": env["user"], "groupTaskId": task_id, "step": 1, "rememberId": "r",
            "category": "Ops", "parameterName": "p", "value": "typed"}}))
        deadline = time.monotonic() + 15
        while True:
            body = await asyncio.to_thread(lambda: http("GET", url, headers=headers).json())
            waiting = [s for s in body["GroupTaskSteps"] if s["Status"] == 5]
            if waiting and waiting[0]["LockedByUserId"] or time.monotonic() > deadline:
                await ws.close()
                return body
            await asyncio.sleep(0.05)

    body = asyncio.run(asyncio.wait_for(lock_and_read(), 30))
    assert body["GroupTask"]["Id"] == task_id
    steps = {s["Step"]: s for s in body["GroupTaskSteps"]}
    assert json.loads(steps[1]["Inputs"]) == [{"parameterName": "p", "value": "typed"}]
    assert steps[1]["LockedByUserId"] == env["user"]
    assert steps[9]["Inputs"] == '[{"parameterName":"p","value":"stored"}]'
    assert steps[9]["LockedByUserId"] == ""

    # Another category's path, and an id that names no task, answer as a missing permission.
    assert http("GET", f"{server.url}/v1/grouptasks/Gone/steps/{task_id}", headers=headers).status_code == 401
    assert http("GET", f"{server.url}/v1/grouptasks/Ops/steps/{uuid.uuid4()}", headers=headers).status_code == 401


def test_example_group_runs_as_the_newcomer_section_shows(start_server, fresh_db, tmp_path):
    import pathlib
    import shutil
    workdir = tmp_path / "srv"
    shutil.copytree(pathlib.Path(__file__).resolve().parents[2] / "examples" / "groups",
                    workdir / "groupTasks" / "groups")
    server = start_server(db=fresh_db, workdir=workdir)
    admin = fresh_db.query("SELECT id FROM users WHERE username = 'admin'")[0]["id"]
    key, session = add_api_key(fresh_db, admin), db_session(fresh_db, admin)
    url = server.url + "/v1/grouptasks/"
    body = {"Category": "Examples", "GroupId": "hello-report", "Description": "first"}
    assert http("POST", url + "start", headers={"X-Api-Key": key}, json={**body, "GlobalInputs": []}).status_code == 422
    assert http("POST", url + "start", headers={"X-Api-Key": key},
                json={**body, "GlobalInputs": [{"title": "Weekly"}]}).status_code == 200

    task_id = wait_rows(fresh_db, "SELECT id FROM group_tasks WHERE description = 'first'", None)[0]["id"]
    step = wait_rows(fresh_db, "SELECT id FROM group_task_steps WHERE group_tasks_id = %s AND status = 5",
                     (task_id,))[0]["id"]

    async def continue_step():
        ws = await websockets.connect(f"{server.ws_url}?auth={session}", open_timeout=10, close_timeout=2,
                                      ping_interval=None)
        await ws.send(json.dumps({"Cmd": 3, "Body": {
            "groupTaskId": task_id, "category": "Examples", "groupId": "hello-report", "step": 1,
            "taskStepId": step, "taskInputs": [{"parameterName": "name", "value": "Ada"}]}}))
        await ws.close()

    asyncio.run(continue_step())
    assert wait_rows(fresh_db, "SELECT id FROM group_tasks WHERE id = %s AND status = 1", (task_id,), timeout=20)
    steps = {s["Step"]: s for s in http("GET", f"{url}Examples/steps/{task_id}", headers={"X-Api-Key": key})
             .json()["GroupTaskSteps"]}
    assert "Hello, Ada!" in steps[1]["Log"]
    files = json.loads(steps[2]["Files"])
    assert [f["OriginalFileName"] for f in files] == ["report.txt"]
    assert "Report for Ada" in http("GET", f"{server.url}/grouptasks/{task_id}/{files[0]['SystemFileName']}").text
