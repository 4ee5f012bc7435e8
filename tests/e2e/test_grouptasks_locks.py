"""Step locks and live inputs (command 5, message 16, the unlock ticker's message 17), and the refusal of
client-given ids that do not name the stored rows."""

import json
import time
import uuid

from grouptasks_common import (TOPIC, Client, add_user, collect_until, gt_env, run, start_task,  # noqa: F401
                               step_reached, task_ended, write_group)


def lock_body(user_id, remember, task_id, **extra):
    return {"lockedByUserId": user_id, "groupTaskId": task_id, "step": 2, "rememberId": remember,
            "category": "Demo", "parameterName": "name", "value": {"typed": [1, 2]}, **extra}


def test_lock_is_announced_renewed_and_expires_once_after_more_than_three_seconds(gt_env):
    env = gt_env(lambda g: write_group(g, "one", [{"script": "print(1)"}]))

    async def scenario():
        client = await Client.open(env.server, env.token, TOPIC)
        # Locks name stored tasks of their category.
        first_task = await start_task(client, "one", remember="t1")
        second_task = await start_task(client, "one", remember="t2")
        # Another user's id in "lockedByUserId": nothing is locked, kept or sent.
        await client.send(5, lock_body(str(uuid.uuid4()), "forged", first_task))
        await client.send(5, lock_body(env.user_id, "first", first_task, extraKey="kept"))
        locked = await client.wait(16)
        assert locked == lock_body(env.user_id, "first", first_task, extraKey="kept")
        assert list(locked) == sorted(locked)  # keys in ascending order
        await client.drain(2.0)
        await client.send(5, lock_body(env.user_id, "second", first_task, step=3))
        renewed_at = time.monotonic()
        await client.wait(16)
        unlocked = await client.wait(17, timeout=6)
        elapsed = time.monotonic() - renewed_at
        # The event that shows the ticker went on: a lock taken now expires after more than three of
        # its passes. Any second unlock of the first task would have come before that one.
        await client.send(5, lock_body(env.user_id, "marker", second_task))
        later = await collect_until(
            client, lambda ms: any(m["Cmd"] == 17 and m["Body"]["GroupTaskId"] == second_task for m in ms),
            timeout=8)
        return first_task, second_task, unlocked, elapsed, later

    first_task, second_task, unlocked, elapsed, later = run(scenario())
    # One lock per user and task: renewing keeps its step (2) and takes the latest rememberId.
    assert unlocked == {"GroupTaskId": first_task, "Step": 2, "RememberId": "second"}
    assert 3.0 < elapsed < 4.5
    # Message 16 forwards the lock as sent (groupTaskId); message 17 names it GroupTaskId.
    task_of = {16: "groupTaskId", 17: "GroupTaskId"}
    assert [(m["Cmd"], m["Body"][task_of[m["Cmd"]]]) for m in later if m["Cmd"] in (16, 17)] == [
        (16, second_task), (17, second_task)]
    assert not any("forged" in json.dumps(m) for m in later)


def test_forged_ids_are_refused_before_anything_runs(gt_env):
    def groups(g):
        write_group(g, "alpha", [{"script": "import sys; sys.exit(1)"}, {"script": "print(2)"}])
        write_group(g, "other", [{"script": "import sys; sys.exit(1)"}], category="Other")

    env = gt_env(groups)

    async def scenario():
        client = await Client.open(env.server, env.token, TOPIC)
        a = await start_task(client, "alpha", remember="a")
        await collect_until(client, task_ended(a, 4))
        b = await start_task(client, "alpha", remember="b")
        await collect_until(client, task_ended(b, 4))
        other_client = await Client.open(env.server, env.token, "/group-tasks/Other")
        o = await start_task(other_client, "other", remember="o", category="Other")
        await collect_until(other_client, task_ended(o, 4))
        step_a, step_b = env.steps(a)[0]["id"], env.steps(b)[0]["id"]
        step_o = env.steps(o)[0]["id"]
        base = {"groupTaskId": a, "category": "Demo", "groupId": "alpha", "step": 1, "taskStepId": step_a}
        forged = [
            {**base, "groupTaskId": o, "taskStepId": step_o},  # another category's task under Demo
            {**base, "taskStepId": step_b},                    # a step row of another task
            {**base, "groupId": "../alpha"},                   # a path in the group id
            {**base, "step": 7},                               # a step the group does not have
            {**base, "step": 2},                               # the row is of step 1
            {**base, "groupTaskId": str(uuid.uuid4())},        # no such task
        ]
        for body in forged:
            await client.send(2, body)
            await client.send(3, {**body, "taskInputs": {"x": 1}})
            await client.send(18, {**body, "action": 2})
        got = await client.drain(1.5)
        return a, b, o, got, len(forged)

    a, b, o, got, n = run(scenario())
    assert [m for m in got if m["Cmd"] in (4, 5, 6)] == []
    refusals = [line["message"] for line in env.server.console_lines() if "Refused" in line.get("message", "")]
    assert len(refusals) == 3 * n, refusals
    for task_id in (a, b, o):
        assert [s["status"] for s in env.steps(task_id)] == [4]
        assert env.task(task_id)["status"] == 4


def test_start_of_a_group_that_is_not_loaded_fails_without_touching_the_disk(gt_env):
    env = gt_env(lambda g: write_group(g, "alpha", [{"script": "print(1)"}]))

    async def scenario():
        client = await Client.open(env.server, env.token, TOPIC)
        task_id = await start_task(client, "../alpha")
        messages = await collect_until(client, task_ended(task_id, 4))
        return task_id, messages

    task_id, _ = run(scenario())
    step = env.steps(task_id)[0]
    assert step["status"] == 4
    assert "not loaded" in step["log"]
    assert not (env.running / task_id).exists()
    assert not env.running.exists() or list(env.running.iterdir()) == []


def test_a_second_run_while_one_is_under_way_is_refused(gt_env):
    env = gt_env(lambda g: write_group(g, "slow", [
        {"script": "import time, sys; time.sleep(1.5); sys.exit(2)"},
    ]))

    async def scenario():
        client = await Client.open(env.server, env.token, TOPIC)
        task_id = await start_task(client, "slow")
        await client.wait(4)
        step_id = env.steps(task_id)[0]["id"]
        body = {"groupTaskId": task_id, "category": "Demo", "groupId": "slow", "step": 1, "taskStepId": step_id}
        await client.send(2, body)
        await client.send(18, {**body, "action": 2})
        await collect_until(client, task_ended(task_id, 4))
        got = await client.drain(0.5)
        return task_id, got

    task_id, got = run(scenario())
    assert [m for m in got if m["Cmd"] in (4, 5, 6)] == []
    env.server.wait_log("a step run is under way")
    refusals = [line["message"] for line in env.server.console_lines()
                if "a step run is under way" in line.get("message", "")]
    assert len(refusals) == 2
    assert len(env.steps(task_id)) == 1
