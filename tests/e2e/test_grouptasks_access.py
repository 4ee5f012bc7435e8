"""Who may drive and watch a category's tasks: commands 2, 3 and 5 need the category's view right and act
only on a task of that category; subscribing to a category's topic or to the roles page needs that page's
right; a category's messages never reach the topic of a longer category name (IT and ITSupport)."""

import asyncio
import time
import uuid

import pytest

from admin_common import barrier
from grouptasks_common import (Client, add_user, collect_until, gt_env, run, start_task,  # noqa: F401
                               step_reached, task_ended, task_messages, write_group)
from helpers import add_role

IT, SUPPORT = "IT", "ITSupport"
VIEW_IT = "group_tasks.overview.it.view"


def two_categories(groups):
    for category in (IT, SUPPORT):
        write_group(groups, f"fails-{category}", [{"script": "import sys; sys.exit(1)"}], category=category)
        write_group(groups, f"asks-{category}", [{"script": "print('go')", "parameters": ["name"]}],
                    category=category)


@pytest.fixture
def access_env(gt_env):
    """The master user's token (env.token), plus users whose roles hold nothing, the IT view right, or
    one of the role page's rights."""
    env = gt_env(two_categories)
    env.users = {"master": (env.user_id, env.token)}
    for name, permissions in [("nobody", []), ("viewer", [VIEW_IT]),
                              ("mover", ["admin_area.roles.move_role_up_down"])]:
        env.users[name] = add_user(env.db, name, add_role(env.db, permissions=permissions))
    return env


async def pump(client, seconds):
    """Everything the page receives within `seconds` (the inbox included), as (Cmd, Body) pairs."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and not client.closed:
        await client._pump(deadline - time.monotonic())
    got, client.inbox = client.inbox, []
    return got


def test_step_commands_need_the_view_right_of_the_category_their_task_belongs_to(access_env):
    env = access_env

    async def scenario():
        watch = {c: await Client.open(env.server, env.token, "/group-tasks/" + c) for c in (IT, SUPPORT)}
        tasks = {}  # (cmd, category) -> (task id, group id)
        for c in (IT, SUPPORT):
            failed = await start_task(watch[c], f"fails-{c}", remember="f" + c, category=c)
            await collect_until(watch[c], task_ended(failed, 4))
            waiting = await start_task(watch[c], f"asks-{c}", remember="a" + c, category=c)
            await collect_until(watch[c], step_reached(waiting, 5))
            tasks[2, c] = (failed, f"fails-{c}")
            tasks[3, c] = tasks[5, c] = (waiting, f"asks-{c}")
        pages = {name: await Client.open(env.server, token) for name, (_, token) in env.users.items()}

        def body(cmd, sender, task_category, body_category):
            task_id, group_id = tasks[cmd, task_category]
            if cmd == 5:
                return {"lockedByUserId": env.users[sender][0], "groupTaskId": task_id, "step": 1,
                        "rememberId": str(uuid.uuid4()), "category": body_category, "parameterName": "name",
                        "value": "typed"}
            step_id = env.steps(task_id)[0]["id"]
            sent = {"groupTaskId": task_id, "category": body_category, "groupId": group_id, "step": 1,
                    "taskStepId": step_id}
            if cmd == 3:
                sent["taskInputs"] = [{"parameterName": "name", "value": "Ann"}]
            return sent

        def effect(cmd, task_id, sent):
            if cmd == 5:
                return lambda ms: any(m["Cmd"] == 16 and m["Body"]["rememberId"] == sent["rememberId"] for m in ms)
            return lambda ms: task_messages(ms, task_id) != []

        # (sender, cmd, the task's category, the body's category, outcome); the runs come last, so the
        # refused cases see the tasks as they were started.
        cases = [(sender, cmd, IT, IT, "refused") for sender in ("nobody", "mover") for cmd in (2, 3, 5)]
        cases += [("viewer", cmd, SUPPORT, SUPPORT, "refused") for cmd in (2, 3, 5)]
        cases += [("viewer", cmd, SUPPORT, IT, "ignored") for cmd in (2, 3, 5)]  # a task of another category
        cases += [("viewer", cmd, IT, IT, "done") for cmd in (2, 3, 5)]
        for sender, cmd, task_category, body_category, outcome in cases:
            case = (sender, cmd, task_category, body_category)
            sent = body(cmd, sender, task_category, body_category)
            task_id = tasks[cmd, task_category][0]
            await pages[sender].send(cmd, sent)
            await barrier(pages[sender])
            answers = [m["Cmd"] for m in await pages[sender].drain(0.1)]
            assert answers == ([25] if outcome == "refused" else []), case
            if outcome == "done":
                await collect_until(watch[task_category], effect(cmd, task_id, sent), timeout=10)
            else:
                for page in watch.values():
                    assert not effect(cmd, task_id, sent)(await pump(page, 0.3)), case
        return tasks

    tasks = run(scenario())
    # The other category's tasks were never touched.
    assert [s["status"] for s in env.steps(tasks[2, SUPPORT][0])] == [4]
    assert [s["status"] for s in env.steps(tasks[3, SUPPORT][0])] == [5]
    refused = [line["message"] for line in env.server.console_lines()
               if "belongs to another category" in line.get("message", "")]
    assert [m.split(" ")[2] for m in refused] == ["2", "3", "5"], refused


def test_topics_need_the_right_of_their_page_and_a_category_stops_at_its_name(access_env):
    env = access_env
    master_id = env.users["master"][0]

    async def scenario():
        boards = {c: await Client.open(env.server, env.token, "/group-tasks/" + c) for c in (IT, SUPPORT)}
        task = {}
        for c in (IT, SUPPORT):
            task[c] = await start_task(boards[c], f"asks-{c}", remember="a" + c, category=c)
            await collect_until(boards[c], step_reached(task[c], 5))
        # (user, topic, subscribed): a refused page keeps the "/users" it had.
        table = [
            ("master", "/group-tasks/IT/details", True),
            ("viewer", "/group-tasks/IT", True),
            ("viewer", "/group-tasks/IT/details", True),
            ("viewer", "/group-tasks/ITSupport", False),
            ("nobody", "/group-tasks/IT", False),
            ("nobody", "/group-tasks/", True),
            ("nobody", "/admin-area/roles", False),
            ("viewer", "/admin-area/roles", False),
            ("mover", "/admin-area/roles", True),
        ]
        pages = []
        for user, topic, subscribed in table:
            page = await Client.open(env.server, env.users[user][1], "/users")
            await page.send(23, {"topic": topic})
            await barrier(page)
            assert [m["Cmd"] for m in await page.drain(0.1)] == ([] if subscribed else [25]), (user, topic)
            pages.append(page)

        locks = {}
        for c in (IT, SUPPORT):
            locks[c] = str(uuid.uuid4())
            await boards[IT].send(5, {
                "lockedByUserId": master_id, "groupTaskId": task[c], "step": 1, "rememberId": locks[c],
                "category": c, "parameterName": "name", "value": "v"})
        await boards[IT].send(7)  # a new role: message 19 to "/admin-area/roles"
        _, late_token = add_user(env.db, "late", add_role(env.db))
        newcomer = await Client.open(env.server, late_token)  # message 39 to "/users"

        def seen(messages):
            out = set()
            for m in messages:
                if m["Cmd"] == 16:
                    out.add("lock " + next(c for c in locks if locks[c] == m["Body"]["rememberId"]))
                elif m["Cmd"] in (19, 39):
                    out.add({19: "role", 39: "presence"}[m["Cmd"]])
            return out

        names = [IT, SUPPORT] + [(user, topic) for user, topic, _ in table]
        received = await asyncio.gather(*(pump(page, 1.0) for page in [boards[IT], boards[SUPPORT], *pages]))
        await newcomer.close()
        return {name: seen(messages) for name, messages in zip(names, received)}

    got = run(scenario())
    assert got[IT] == {"lock IT"} and got[SUPPORT] == {"lock ITSupport"}
    assert got["master", "/group-tasks/IT/details"] == {"lock IT"}
    assert got["viewer", "/group-tasks/IT"] == {"lock IT"}
    assert got["viewer", "/group-tasks/IT/details"] == {"lock IT"}
    assert got["nobody", "/group-tasks/"] == set()  # category messages go to their own topic only
    assert got["mover", "/admin-area/roles"] == {"role"}
    for refused in [("viewer", "/group-tasks/ITSupport"), ("nobody", "/group-tasks/IT"),
                    ("nobody", "/admin-area/roles"), ("viewer", "/admin-area/roles")]:
        assert got[refused] == {"presence"}, refused
