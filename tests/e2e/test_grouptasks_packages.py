"""Python package installation (commands 21 and 22) against the real binary and a real pip3: the
server's pip3 is that of a virtual environment made by the test, and the only package that can be
installed is a wheel built by the test (no package index is reachable)."""

import asyncio
import base64
import hashlib
import json
import os
import subprocess
import time
import uuid
import zipfile

import pytest
import websockets

from helpers import db_session, db_user, shipped, wait_shipped


def build_wheel(folder):
    """A minimal pure-Python wheel of the package tinypkg_k 0.1; returns its path."""
    files = {
        "tinypkg_k/__init__.py": "VALUE = 42\n",
        "tinypkg_k-0.1.dist-info/METADATA": "Metadata-Version: 2.1\nName: tinypkg-k\nVersion: 0.1\n",
        "tinypkg_k-0.1.dist-info/WHEEL": "Wheel-Version: 1.0\nGenerator: test\nRoot-Is-Purelib: true\n"
                                         "Tag: py3-none-any\n",
    }
    record = []
    for name, text in files.items():
        digest = base64.urlsafe_b64encode(hashlib.sha256(text.encode()).digest()).rstrip(b"=").decode()
        record.append(f"{name},sha256={digest},{len(text.encode())}")
    record.append("tinypkg_k-0.1.dist-info/RECORD,,")
    files["tinypkg_k-0.1.dist-info/RECORD"] = "\n".join(record) + "\n"
    path = folder / "tinypkg_k-0.1-py3-none-any.whl"
    with zipfile.ZipFile(path, "w") as wheel:
        for name, text in files.items():
            wheel.writestr(name, text)
    return path


def make_venv(folder):
    """A virtual environment whose bin/pip3 runs the system's pip inside it."""
    subprocess.run(["/usr/bin/python3", "-m", "venv", "--without-pip", "--system-site-packages", str(folder)],
                   check=True, capture_output=True)
    pip3 = folder / "bin" / "pip3"
    pip3.write_text(f'#!/bin/sh\nexec "{folder}/bin/python3" -m pip "$@"\n')
    pip3.chmod(0o755)
    return folder


def write_group(groups, folder, category, requirements=None):
    path = groups / folder
    path.mkdir(parents=True, exist_ok=True)
    (path / "index.json").write_text(json.dumps({"category": category, "name": folder, "tasks": []}))
    if requirements is not None:
        (path / "requirements.txt").write_text(requirements)


async def connect(server, token, topic):
    ws = await websockets.connect(f"{server.ws_url}?auth={token}", open_timeout=10, close_timeout=2,
                                  ping_interval=None)
    await ws.send(json.dumps({"Cmd": 23, "Body": {"topic": topic}}))
    return ws


async def frames(ws, until_cmds, timeout=60):
    """(Cmd, Body) of the messages 33..38 until one of `until_cmds` arrived."""
    seen, deadline = [], time.monotonic() + timeout
    while not seen or seen[-1][0] not in until_cmds:
        message = json.loads(await asyncio.wait_for(ws.recv(), deadline - time.monotonic()))
        if 33 <= message["Cmd"] <= 38:
            seen.append((message["Cmd"], message["Body"]))
    return seen


async def quiet(ws, seconds=0.5):
    got = []
    deadline = time.monotonic() + seconds
    while (left := deadline - time.monotonic()) > 0:
        try:
            message = json.loads(await asyncio.wait_for(ws.recv(), left))
        except asyncio.TimeoutError:
            break
        if 33 <= message["Cmd"] <= 38:
            got.append(message["Cmd"])
    return got


@pytest.fixture
def env(start_server, fresh_db, log_manager, tmp_path):
    venv = make_venv(tmp_path / "venv")
    wheel = build_wheel(tmp_path)
    groups = tmp_path / "srv" / "groupTasks" / "groups"
    write_group(groups, "g_ok", "Py", f"--no-index\n{wheel}\n")
    write_group(groups, "g_bad", "Py", "--no-index\nno-such-package-k==1.0\n")
    write_group(groups, "g_none", "Py")
    write_group(groups, "g_other", "Other", f"--no-index\n{wheel}\n")
    server = start_server(db=fresh_db, workdir=tmp_path / "srv", log_manager=log_manager,
                          env={"PATH": f"{venv}/bin:{os.environ['PATH']}", "PIP_DISABLE_PIP_VERSION_CHECK": "1",
                               "PIP_NO_INPUT": "1"})
    admin = fresh_db.query("SELECT id FROM users WHERE username = 'admin'")[0]["id"]
    # A user on the same page without any install permission hears nothing.
    role = str(uuid.uuid4())
    fresh_db.execute("INSERT INTO roles (id, master, display_name, description, sorting_order, created_at,"
                     " updated_at) VALUES (%s, 0, 'viewer', '', 3, NOW(3), NOW(3))", (role,))
    fresh_db.execute("INSERT INTO role_permissions (role_id, permission_id) VALUES (%s, 'group_tasks.overview.py.view')",
                     (role,))
    viewer = db_user(fresh_db, "viewer", "secret-pw", role)
    return server, log_manager, venv, db_session(fresh_db, admin), db_session(fresh_db, viewer), admin


def test_group_installation_missing_file_failing_requirement_success_and_forged_ids(env):
    server, log_manager, venv, admin_token, viewer_token, admin = env

    async def scenario():
        ws = await connect(server, admin_token, "/group-tasks/Py")
        viewer = await connect(server, viewer_token, "/group-tasks/Py")
        results = {}
        for group in ("g_none", "g_bad", "g_ok"):
            await ws.send(json.dumps({"Cmd": 21, "Body": {"category": "Py", "groupId": group}}))
            results[group] = await frames(ws, (34, 35))
        for forged in ("../g_ok", "g_other", "g_ok/../g_ok"):
            await ws.send(json.dumps({"Cmd": 21, "Body": {"category": "Py", "groupId": forged}}))
        results["forged"] = await quiet(ws)
        results["viewer"] = await quiet(viewer, 0.1)
        return results

    results = asyncio.run(asyncio.wait_for(scenario(), 180))
    for group, last in (("g_none", 34), ("g_bad", 34), ("g_ok", 35)):
        body = {"Category": "Py", "GroupId": group}
        assert results[group] == [(33, body), (last, body)], group
    assert results["forged"] == [] and results["viewer"] == []

    assert wait_shipped(log_manager, "Installing python packages for groupId g_none of category Py failed."
                                     " Error: requirements.txt not found")
    bad = wait_shipped(log_manager, "Installing python packages for groupId g_bad of category Py failed. Error: ")
    assert bad[0].endswith("Error: exit status 1") and "no-such-package-k" not in bad[0]
    ok = wait_shipped(log_manager, "Installing python packages for groupId g_ok of category Py finished. Log: ")
    assert "tinypkg" in ok[0]
    assert wait_shipped(log_manager, f"User {admin} has requested installing python packages for groupId g_ok"
                                     " of category Py")
    server.wait_log("Refused installing python packages")
    assert not any("g_other" in e for e in shipped(log_manager))

    imported = subprocess.run([str(venv / "bin" / "python3"), "-c", "import tinypkg_k; print(tinypkg_k.VALUE)"],
                              capture_output=True, text=True)
    assert imported.stdout.strip() == "42", imported.stderr


def test_global_installation_reaches_only_holders_of_its_permission(env):
    server, log_manager, venv, admin_token, viewer_token, admin = env
    requirements = server.workdir / "groupTasks" / "groups" / "requirements.txt"
    assert requirements.read_text().startswith("#")  # comment lines only: nothing to install

    async def scenario(cmd_until):
        ws = await connect(server, admin_token, "/group-tasks/Py")
        viewer = await connect(server, viewer_token, "/group-tasks/")
        await ws.send(json.dumps({"Cmd": 22}))
        return await frames(ws, cmd_until), await quiet(viewer, 0.2)

    seen, viewer = asyncio.run(asyncio.wait_for(scenario((37, 38)), 120))
    assert seen == [(36, None), (38, None)] and viewer == []
    assert wait_shipped(log_manager, "Installation of the global python packages finished. Log ")

    requirements.unlink()
    seen, _ = asyncio.run(asyncio.wait_for(scenario((37, 38)), 120))
    assert seen == [(36, None), (37, None)]
    assert wait_shipped(log_manager, "Installing the global python packages failed. Error requirements.txt not found")
    assert wait_shipped(log_manager, f"User {admin} has requested installing the global python packages")
