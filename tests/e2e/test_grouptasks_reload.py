"""Category reload (command 4) and the availability check (command 26) against the real binary: the
cache follows the group folders, permissions follow the cache, and the clients hear about it."""

import asyncio
import json
import shutil
import time

import pytest
import websockets

from helpers import db_session, http

TEMPLATES = ["new_task", "reload_group_config", "install_python_packages", "view"]


def write_group(groups, folder, category):
    path = groups / folder
    path.mkdir(parents=True, exist_ok=True)
    (path / "index.json").write_text(json.dumps(
        {"category": category, "name": folder, "tasks": [{"name": "one", "scriptPath": "one.py"}]}))


async def connect(server, token, topic):
    ws = await websockets.connect(f"{server.ws_url}?auth={token}", open_timeout=10, close_timeout=2,
                                  ping_interval=None, max_size=None)
    await ws.send(json.dumps({"Cmd": 23, "Body": {"topic": topic}}))
    return ws


async def messages(ws, cmd, seconds):
    """Bodies of every message `cmd` that arrives within `seconds`."""
    found, deadline = [], time.monotonic() + seconds
    while (left := deadline - time.monotonic()) > 0:
        try:
            message = json.loads(await asyncio.wait_for(ws.recv(), left))
        except asyncio.TimeoutError:
            break
        if message["Cmd"] == cmd:
            found.append(message["Body"])
    return found


async def until(ws, cmd, timeout=5):
    deadline = time.monotonic() + timeout
    while True:
        message = json.loads(await asyncio.wait_for(ws.recv(), deadline - time.monotonic()))
        if message["Cmd"] == cmd:
            return message["Body"]


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, 60))


@pytest.fixture
def env(start_server, fresh_db, tmp_path):
    groups = tmp_path / "srv" / "groupTasks" / "groups"
    write_group(groups, "Ops", "Ops")
    write_group(groups, "a_lab", "Lab")
    server = start_server(db=fresh_db, workdir=tmp_path / "srv")
    admin = fresh_db.query("SELECT id, role_id FROM users WHERE username = 'admin'")[0]
    return server, fresh_db, groups, admin, db_session(fresh_db, admin["id"])


def categories(server, token):
    return http("GET", server.url + "/v1/user", headers={"X-Authorization": token}).json()["AvailableCategories"]


def permissions(db, category):
    return sorted(r["permission_id"] for r in db.query(
        "SELECT permission_id FROM role_permissions WHERE permission_id LIKE %s", (f"group_tasks.overview.{category}.%",)))


def test_reload_follows_the_folders_of_one_category(env):
    server, db, groups, admin, token = env
    write_group(groups, "b_ops", "Ops")
    write_group(groups, "c_new", "Fresh")  # another category: a reload of Ops does not pick it up
    shutil.rmtree(groups / "a_lab")

    async def scenario():
        ops = await connect(server, token, "/group-tasks/Ops")
        lab = await connect(server, token, "/group-tasks/Lab")
        await ops.send(json.dumps({"Cmd": 4, "Body": {"category": "Ops"}}))
        assert await until(ops, 7) == "Ops"
        reloaded = await until(ops, 8)
        await lab.send(json.dumps({"Cmd": 4, "Body": {"category": "Lab"}}))
        assert await until(lab, 7) == "Lab"
        removed = await until(lab, 8)
        assert await messages(ops, 8, 0.3) == []  # Lab's messages stay on Lab's topic
        return reloaded, removed

    reloaded, removed = run(scenario())
    assert list(reloaded) == ["Category", "CategoryGroups"] and reloaded["Category"] == "Ops"
    assert [g["id"] for g in reloaded["CategoryGroups"]] == ["Ops", "b_ops"]
    assert removed == {"RemovedCategory": "Lab",
                       "RemovedPermissions": [f"group_tasks.overview.lab.{t}" for t in TEMPLATES]}
    assert permissions(db, "lab") == []
    assert categories(server, token) == ["Ops"]


def test_availability_check_loads_new_categories_and_aligns_the_master_role(env):
    server, db, groups, admin, token = env
    write_group(groups, "Fresh", "Fresh")
    write_group(groups, "b_ops", "Ops")

    async def check():
        manage = await connect(server, token, "/admin-area/manage")
        await manage.send(json.dumps({"Cmd": 26}))
        return await messages(manage, 44, 1.0)

    bodies = run(check())
    by_key = {next(iter(b)) if b else None: b for b in bodies}
    assert sorted(by_key, key=str) == sorted(["UserPermissions", None, "AvailableCategories"], key=str)
    assert by_key["AvailableCategories"]["AvailableCategories"] == ["Fresh", "Lab", "Ops"]
    assert {f"group_tasks.overview.fresh.{t}" for t in TEMPLATES} <= set(by_key["UserPermissions"]["UserPermissions"])
    assert permissions(db, "fresh") == sorted(f"group_tasks.overview.fresh.{t}" for t in TEMPLATES)
    # Ops keeps its folder of its own name, so it is not read again; b_ops, whose name is no category,
    # is read and joins Ops. A second check reads b_ops again and must not add it twice.
    for _ in range(2):
        ops = http("GET", server.url + "/v1/grouptasks/Ops", headers={"X-Authorization": token}).json()
        assert [g["id"] for g in ops["CategoryGroup"]["groups"]] == ["Ops", "b_ops"]
        run(check())

    # An unreadable groups folder changes nothing and answers nothing.
    groups.rename(groups.parent / "moved")
    assert run(check()) == []
    server.wait_log("Check which categories are available failed: err")
    assert categories(server, token) == ["Fresh", "Lab", "Ops"]
