"""Shared pieces of the group-task end-to-end tests: real group folders (index.json and Python
scripts) written before the server starts, a user of a master role, and readers of the stored rows."""

import json
import pathlib
import textwrap
import time

import pytest

import websockets

from admin_common import Client as _PageClient
from admin_common import add_user, run  # noqa: F401  (re-exported for the tests)

class Client(_PageClient):
    """A page on a topic. No barrier is needed after subscribing: the hub handles one connection's
    messages in order, so every command this page sends later finds the subscription in place."""

    @classmethod
    async def open(cls, server, token, topic=None):
        ws = await websockets.connect(f"{server.ws_url}?auth={token}", compression=None, max_size=None,
                                      open_timeout=10, close_timeout=2, ping_interval=None)
        client = cls(ws)
        if topic is not None:
            await client.send(23, {"topic": topic})
        await client.wait(2)
        return client


CATEGORY = "Demo"
TOPIC = "/group-tasks/" + CATEGORY


def write_group(groups_dir, group_id, tasks, category=CATEGORY, name=None, global_inputs=None):
    """tasks: list of dicts {"script": python source, "onFinish": "", "parameters": [names], "name": ...,
    "timeout": seconds (optional)}.
    Step n's script is written as step<n>.py."""
    folder = pathlib.Path(groups_dir) / group_id
    folder.mkdir(parents=True, exist_ok=True)
    index_tasks = []
    for n, task in enumerate(tasks, start=1):
        script = f"step{n}.py"
        (folder / script).write_text(textwrap.dedent(task["script"]))
        index_tasks.append({
            "name": task.get("name", f"Step {n}"),
            "onFinish": task.get("onFinish", ""),
            "undoPossible": True,
            "repeatPossible": True,
            "scriptPath": script,
            "parameters": [{"parameterName": p, "type": "text", "displayName": p}
                           for p in task.get("parameters", [])],
        })
        if "timeout" in task:
            index_tasks[-1]["timeout"] = task["timeout"]
    (folder / "index.json").write_text(json.dumps({
        "category": category, "name": name or group_id, "globalInputs": global_inputs or [],
        "tasks": index_tasks}))
    return folder


class GroupTaskEnv:
    def __init__(self, server, db, user_id, token):
        self.server, self.db, self.user_id, self.token = server, db, user_id, token
        self.running = server.workdir / "groupTasks/runningTasks"
        self.public = server.workdir / "public/grouptasks"

    def task(self, task_id):
        rows = self.db.query("SELECT * FROM group_tasks WHERE id = %s", (task_id,))
        return rows[0] if rows else None

    def steps(self, task_id):
        return self.db.query("SELECT * FROM group_task_steps WHERE group_tasks_id = %s ORDER BY step, started_at",
                             (task_id,))

    def wait_task_status(self, task_id, status, timeout=15):
        deadline = time.monotonic() + timeout
        while True:
            row = self.task(task_id)
            if row and row["status"] == status:
                return row
            assert time.monotonic() < deadline, f"task status {row and row['status']}, wanted {status}"
            time.sleep(0.05)


@pytest.fixture
def gt_env(tmp_path, start_server, fresh_db, log_manager):
    """Factory gt_env(write_groups, env=None): write_groups(groups_dir) writes the group folders, then the
    server starts (with `env` added to its environment) and a user of a master role is added."""
    def make(write_groups, env=None):
        workdir = tmp_path / "srv"
        groups_dir = workdir / "groupTasks/groups"
        groups_dir.mkdir(parents=True)
        write_groups(groups_dir)
        server = start_server(db=fresh_db, workdir=workdir, log_manager=log_manager, env=env)
        # The master role made at start-up holds every permission, those of the loaded categories too.
        role = fresh_db.query("SELECT id FROM roles WHERE master = 1 ORDER BY sorting_order LIMIT 1")[0]["id"]
        user_id, token = add_user(fresh_db, "gtuser", role)
        env = GroupTaskEnv(server, fresh_db, user_id, token)
        env.log_manager = log_manager
        return env
    return make


async def start_task(client, group_id, remember="r1", global_inputs=None, category=CATEGORY):
    body = {"category": category, "id": group_id, "groupName": group_id, "description": "d",
            "numberOfSteps": 3, "rememberId": remember}
    if global_inputs is not None:
        body["globalInputs"] = global_inputs
    await client.send(1, body)
    started = await client.wait(3, lambda b: b["GroupTask"]["RememberId"] == remember)
    return started["GroupTask"]["Id"]


def task_messages(messages, task_id):
    """(cmd, status) of the messages that concern one group task, in order."""
    out = []
    for m in messages:
        body = m["Body"]
        if m["Cmd"] == 3 and body["GroupTask"]["Id"] == task_id:
            out.append((3, body["GroupTask"]["Status"]))
        elif m["Cmd"] in (4, 5) and body.get("GroupTasksId") == task_id:
            out.append((m["Cmd"], body["Status"]))
        elif m["Cmd"] == 6 and body.get("Id") == task_id:
            out.append((6, body["Status"]))
    return out


async def collect_until(client, done, timeout=15):
    """Collects every message until done(messages) holds; returns them in order."""
    deadline = time.monotonic() + timeout
    messages = []
    while not done(messages):
        assert time.monotonic() < deadline, f"timed out; got {messages}"
        if not await client._pump(deadline - time.monotonic()):
            if client.closed:
                raise AssertionError(f"socket closed {client.closed}")
        messages.extend(client.inbox)
        client.inbox = []
    return messages


def task_ended(task_id, status):
    return lambda ms: any(m["Cmd"] == 6 and m["Body"].get("Id") == task_id and m["Body"]["Status"] == status
                          for m in ms)


def step_reached(task_id, status):
    return lambda ms: any(m["Cmd"] == 5 and m["Body"].get("GroupTasksId") == task_id and m["Body"]["Status"] == status
                          for m in ms)
