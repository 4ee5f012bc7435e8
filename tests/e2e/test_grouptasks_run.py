"""Group task runs end to end: real group folders, real python3 steps, real sockets and rows."""

import json
import re

from grouptasks_common import (TOPIC, Client, collect_until, gt_env, run, start_task,  # noqa: F401
                               step_reached, task_ended, task_messages, write_group)

UUID = r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"

PRINT_ARGS = """
import json, sys
print(json.dumps(sys.argv))
"""


def test_three_steps_run_to_the_end_with_the_message_sequence(gt_env):
    env = gt_env(lambda g: write_group(g, "three", [
        {"script": "print('one')"},
        {"script": "import sys; print('two', file=sys.stderr)"},
        {"script": "print('three')"},
    ]))

    async def scenario():
        client = await Client.open(env.server, env.token, TOPIC)
        task_id = await start_task(client, "three")
        messages = await collect_until(client, task_ended(task_id, 1))
        return task_id, messages

    task_id, messages = run(scenario())
    one_step = [(4, 2), (6, 2), (5, 1)]
    assert task_messages(messages, task_id) == one_step + [(6, 2)] + one_step + [(6, 2)] + one_step + [(6, 1)]
    # CurrentTasksStep moves on with the "next step" messages.
    assert [m["Body"]["CurrentTasksStep"] for m in messages if m["Cmd"] == 6] == [1, 2, 2, 3, 3, 3]
    final = messages[-1]["Body"]
    assert final["EndedAt"] != "0001-01-01T00:00:00Z"

    steps = env.steps(task_id)
    assert [(s["step"], s["status"], s["log"]) for s in steps] == [(1, 1, "one\n"), (2, 1, "two\n"), (3, 1, "three\n")]
    assert all(s["creator_user_id"] == env.user_id for s in steps)
    assert env.task(task_id)["status"] == 1
    assert not (env.running / task_id).exists()


def test_failing_scripts_fail_step_and_task_with_the_log_ending(gt_env):
    cases = {
        "exit3": ("import sys; print('bad input'); sys.exit(3)", "bad input\n\nExit code: 3"),
        "killed": ("import os, signal; print('dying', flush=True); os.kill(os.getpid(), signal.SIGKILL)",
                   "dying\n\nExit code: -1"),
    }
    # A long output with invalid UTF-8: the log keeps its end, says what was cut and stays valid.
    long_script = ("import sys; sys.stdout.buffer.write(b'\\xff' + b'x' * 100000 + b'\\n'); "
                   "print('THE END'); sys.exit(1)")

    def groups(g):
        for name, (script, _) in cases.items():
            write_group(g, name, [{"script": script}, {"script": "print('never')"}])
        write_group(g, "long", [{"script": long_script}])

    env = gt_env(groups)

    async def scenario():
        client = await Client.open(env.server, env.token, TOPIC)
        ids = {}
        for name in [*cases, "long"]:
            ids[name] = await start_task(client, name, remember=name)
        # One collection for all three: messages of one task may arrive while waiting for another.
        ended = [task_ended(task_id, 4) for task_id in ids.values()]
        await collect_until(client, lambda ms: all(done(ms) for done in ended))
        return ids

    ids = run(scenario())
    for name, (_, ending) in cases.items():
        steps = env.steps(ids[name])
        assert len(steps) == 1, name  # the next step never starts
        assert steps[0]["status"] == 4
        assert steps[0]["log"].endswith(ending), (name, steps[0]["log"])
    log = env.steps(ids["long"])[0]["log"]
    assert len(log.encode()) <= 65535
    assert log.endswith("THE END\n\nExit code: 1")
    assert re.match(r"\[output cut: first \d+ bytes dropped\]\n", log)
    assert "\ufffd" not in log[-100:]


def test_produced_files_are_published_and_kept_in_old_files(gt_env):
    env = gt_env(lambda g: write_group(g, "files", [
        {"script": """
            import os
            open('out.csv', 'w').write('a,b\\n')
            open('noext', 'w').write('plain')
            open('helper.py', 'w').write('# not captured')
            os.mkdir('sub'); open('sub/deep.txt', 'w').write('deep')
        """, "onFinish": "pause"},
        {"script": "print(sorted(__import__('os').listdir('oldFiles')))"},
    ]))

    async def scenario():
        client = await Client.open(env.server, env.token, TOPIC)
        task_id = await start_task(client, "files")
        await collect_until(client, task_ended(task_id, 6))
        return task_id

    task_id = run(scenario())
    step = env.steps(task_id)[0]
    files = json.loads(step["files"])
    by_name = {f["OriginalFileName"]: f["SystemFileName"] for f in files}
    assert sorted(by_name) == ["deep.txt", "noext", "out.csv"]
    assert re.fullmatch(UUID + r"\.csv", by_name["out.csv"])
    assert re.fullmatch(UUID, by_name["noext"])
    assert (env.public / task_id / by_name["out.csv"]).read_text() == "a,b\n"
    running = env.running / task_id
    assert (running / "oldFiles/out.csv").read_text() == "a,b\n"
    assert not (running / "out.csv").exists() and not (running / "sub/deep.txt").exists()
    assert (running / "helper.py").exists()  # .py files stay where the script put them
    assert (running / "step1.py").exists() and (running / "step2.py").exists()  # scripts copied flat


def test_pause_then_undo_repeat_and_resume(gt_env):
    step1 = """
        import json, sys
        print(json.dumps(sys.argv))
        name = 'undo.txt' if '--undo' in sys.argv else 'made.txt'
        open(name, 'w').write('x')
    """
    env = gt_env(lambda g: write_group(g, "pausing", [
        {"script": step1, "onFinish": "pause", "parameters": ["name"]},
        {"script": PRINT_ARGS},
    ]))

    async def scenario():
        client = await Client.open(env.server, env.token, TOPIC)
        task_id = await start_task(client, "pausing")
        first = await collect_until(client, step_reached(task_id, 5))
        assert task_messages(first, task_id) == [(4, 2), (6, 2), (6, 5), (5, 5)]
        assert not (env.running / task_id).exists()  # waiting for input: no folder, no process
        step_id = env.steps(task_id)[0]["id"]
        base = {"groupTaskId": task_id, "category": "Demo", "groupId": "pausing", "step": 1, "taskStepId": step_id}

        await client.send(3, {**base, "taskInputs": [{"parameterName": "name", "value": "Ann"}]})
        paused = await collect_until(client, task_ended(task_id, 6))
        assert task_messages(paused, task_id) == [(5, 2), (6, 2), (5, 1), (5, 6), (6, 6)]
        row = env.steps(task_id)[0]
        assert json.loads(row["log"]) == ['step1.py', '[{"parameterName":"name","value":"Ann"}]']
        made = json.loads(row["files"])
        assert [f["OriginalFileName"] for f in made] == ["made.txt"]

        await client.send(18, {**base, "action": 1})
        await collect_until(client, task_ended(task_id, 7))
        row = env.steps(task_id)[0]
        assert json.loads(row["log"]) == ['step1.py', '[{"parameterName":"name","value":"Ann"}]', '--undo']
        assert (row["status"], row["inputs"], row["files"]) == (7, " ", " ")
        assert (env.running / task_id / "undo.txt").exists()  # undo runs capture nothing

        await client.send(18, {**base, "action": 2})  # repeat passes no inputs: the step asks again
        await collect_until(client, step_reached(task_id, 5))
        await client.send(3, {**base, "taskInputs": [{"parameterName": "name", "value": "Bob"}]})
        await collect_until(client, task_ended(task_id, 6))
        assert len(env.steps(task_id)) == 1  # undo and repeat reuse the step row

        await client.send(18, {**base, "action": 0})
        await collect_until(client, task_ended(task_id, 1))
        return task_id

    task_id = run(scenario())
    steps = env.steps(task_id)
    assert [(s["step"], s["status"]) for s in steps] == [(1, 1), (2, 1)]
    assert json.loads(steps[1]["log"]) == ["step2.py"]
    assert not (env.running / task_id).exists()
    # The published file of the first run stays after the end.
    assert any(p.name.endswith(".txt") for p in (env.public / task_id).iterdir())
