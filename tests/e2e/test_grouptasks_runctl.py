"""Stopping runs end to end: no step script or child of one outlives the server, also a SIGKILLed one;
interrupted steps are marked failed at the next start and can run again; cancel over the socket and
over HTTP; a step's time limit; a step ends soon after its script even when a child holds the pipe."""

import pathlib
import time

import pytest

from grouptasks_common import (CATEGORY, TOPIC, Client, collect_until, gt_env, run, start_task,  # noqa: F401
                               step_reached, task_ended, write_group)
from helpers import add_role, db_session, db_user, http, wait_shipped

INTERRUPTED = "[step interrupted: the server stopped]"

# Writes its pid and the pid of a child it starts into "pids" in its folder, then sleeps. A second run
# (the folder already has "pids") prints "again" and ends at once.
SLEEPER_WITH_CHILD = """
import os, subprocess, sys, time
if os.path.exists("pids"):
    print("again")
    sys.exit(0)
child = subprocess.Popen(["sleep", "300"])
print("started", flush=True)
with open("pids.tmp", "w") as f:
    f.write(f"{os.getpid()} {child.pid}")
os.rename("pids.tmp", "pids")
time.sleep(300)
"""

# Prints a line, then marks its folder with "up" and sleeps.
SLEEPER = """
import time
print("going", flush=True)
open("up", "w").close()
time.sleep(30)
"""


def gone(pid):
    """True when the process has ended (a zombie left for a reaper counts as ended)."""
    try:
        state = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError):
        return True
    return state in ("Z", "X")


def wait_gone(pids, timeout=5):
    deadline = time.monotonic() + timeout
    while not all(gone(p) for p in pids):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


def wait_file(path, timeout=15):
    deadline = time.monotonic() + timeout
    while not path.exists():
        assert time.monotonic() < deadline, f"{path} not written"
        time.sleep(0.05)
    return path.read_text()


def test_sigkill_of_the_server_leaves_no_script_and_the_restart_marks_the_step_failed(gt_env, start_server):
    env = gt_env(lambda g: write_group(g, "sleepy", [{"script": SLEEPER_WITH_CHILD}]))

    async def start():
        client = await Client.open(env.server, env.token, TOPIC)
        return await start_task(client, "sleepy")

    task_id = run(start())
    script_pid, child_pid = map(int, wait_file(env.running / task_id / "pids").split())

    env.server._signalled = True  # killed on purpose, not a crash
    env.server.proc.kill()
    env.server.proc.wait(10)
    # The script dies with the server; its child is left for the next start to kill.
    assert wait_gone([script_pid]), "the step script outlived the server"
    assert env.steps(task_id)[0]["status"] == 2

    server = start_server(db=env.db, workdir=env.server.workdir, log_manager=env.log_manager)
    server.wait_log("Marked 1 interrupted steps as failed")
    assert wait_gone([child_pid]), "the step script's child outlived the restart"
    step = env.steps(task_id)[0]
    assert (step["status"], env.task(task_id)["status"]) == (4, 4)
    assert step["log"] == INTERRUPTED  # no output was stored before the kill

    async def try_again():
        client = await Client.open(server, env.token, TOPIC)
        await client.send(2, {"groupTaskId": task_id, "category": CATEGORY, "groupId": "sleepy", "step": 1,
                              "taskStepId": step["id"]})
        await collect_until(client, task_ended(task_id, 1))

    run(try_again())
    assert [(s["status"], s["log"]) for s in env.steps(task_id)] == [(1, "again\n")]


def test_a_step_ends_soon_after_its_script_although_a_child_holds_the_pipe(gt_env):
    script = """
import subprocess
child = subprocess.Popen(["sleep", "60"])
open("child", "w").write(str(child.pid))
print("bye")
"""
    env = gt_env(lambda g: write_group(g, "holder", [{"script": script, "onFinish": "pause"}]))

    async def scenario():
        client = await Client.open(env.server, env.token, TOPIC)
        task_id = await start_task(client, "holder")
        began = time.monotonic()
        await collect_until(client, task_ended(task_id, 6), timeout=20)
        return task_id, time.monotonic() - began

    task_id, took = run(scenario())
    assert took < 8, f"the step took {took:.1f}s"
    child = int((env.running / task_id / "oldFiles" / "child").read_text())
    assert wait_gone([child], timeout=3), "the background child was not killed"
    assert env.steps(task_id)[0]["log"] == "bye\n"


def test_a_step_over_its_time_limit_is_stopped_and_fails(gt_env):
    def groups(g):
        write_group(g, "slow", [{"script": SLEEPER, "timeout": 1}])
        write_group(g, "bad", [{"script": "print('x')", "timeout": "soon"}])
        write_group(g, "zero", [{"script": "print('x')", "timeout": 0}])

    env = gt_env(groups)
    env.server.wait_log('Group bad: invalid timeout "soon"')
    env.server.wait_log("Group zero: invalid timeout 0")

    async def scenario():
        client = await Client.open(env.server, env.token, TOPIC)
        task_id = await start_task(client, "slow")
        began = time.monotonic()
        await collect_until(client, task_ended(task_id, 4), timeout=20)
        return task_id, time.monotonic() - began

    task_id, took = run(scenario())
    assert took < 10, f"the step took {took:.1f}s"
    step = env.steps(task_id)[0]
    assert step["status"] == 4
    assert step["log"] == "going\n[step stopped: time limit of 1 s exceeded]"


def test_the_server_wide_time_limit_applies_and_a_bad_value_means_none(gt_env):
    env = gt_env(lambda g: write_group(g, "slow", [{"script": SLEEPER}]),
                 env={"GROUPTASKS_STEP_TIME_LIMIT_SECONDS": "1.5"})

    async def scenario():
        client = await Client.open(env.server, env.token, TOPIC)
        task_id = await start_task(client, "slow")
        await collect_until(client, task_ended(task_id, 4), timeout=20)
        return task_id

    task_id = run(scenario())
    assert env.steps(task_id)[0]["log"] == "going\n[step stopped: time limit of 1.5 s exceeded]"


def test_an_invalid_time_limit_setting_is_reported_at_start(start_server):
    server = start_server(env={"GROUPTASKS_STEP_TIME_LIMIT_SECONDS": "ten"})
    server.wait_log("GROUPTASKS_STEP_TIME_LIMIT_SECONDS")


WAITING = {"script": "print('never')", "parameters": ["name"]}


@pytest.mark.parametrize("via", ["socket", "http"])
def test_cancel_by_the_state_of_the_task(gt_env, via):
    def groups(g):
        write_group(g, "sleepy", [{"script": SLEEPER}])
        write_group(g, "waiting", [WAITING])
        write_group(g, "paused", [{"script": "print('half')", "onFinish": "pause"}, {"script": "print('b')"}])
        write_group(g, "quick", [{"script": "print('done')"}])
        write_group(g, "elsewhere", [{"script": SLEEPER}], category="Other")

    env = gt_env(groups)
    viewer_role = add_role(env.db, permissions=["group_tasks.overview.demo.view"])
    viewer = db_user(env.db, "viewer", "secret-pw", viewer_role)
    viewer_token = db_session(env.db, viewer)
    username = "gtuser"

    # group, status the task reaches before the cancel, token, category, want (http status, task status,
    # step status, step log)
    cases = [
        ("sleepy", 2, env.token, CATEGORY, (200, 3, 3, f"going\n[step canceled by {username}]")),
        ("waiting", 5, env.token, CATEGORY, (200, 3, 3, f"[step canceled by {username}]")),
        ("paused", 6, env.token, CATEGORY, (200, 3, 3, f"half\n[step canceled by {username}]")),
        ("quick", 1, env.token, CATEGORY, (409, 1, 1, "done\n")),
        ("sleepy", 2, env.token, "Other", (404, 2, 2, "")),
        ("sleepy", 2, viewer_token, CATEGORY, (401, 2, 2, "")),
    ]

    async def scenario():
        client = await Client.open(env.server, env.token, TOPIC)
        results = []
        for n, (group, reached, token, category, want) in enumerate(cases):
            task_id = await start_task(client, group, remember=f"r{n}")
            if reached == 2:
                wait_file(env.running / task_id / "up")  # the script has printed its line
            else:
                await collect_until(client, task_ended(task_id, reached))
            if via == "http":
                answer = http("POST", f"{env.server.url}/v1/grouptasks/{category}/cancel/{task_id}",
                              headers={"X-Authorization": token})
                code = answer.status_code
                if code == 200:
                    assert answer.json() == {"status": "ok"}
            else:
                sender = client if token == env.token else await Client.open(env.server, token)
                await sender.send(29, {"category": category, "groupTaskId": task_id})
                code = None
            if want[1] == 3:
                await collect_until(client, task_ended(task_id, 3), timeout=15)
            else:
                await client.drain(1.0)
            results.append((task_id, code))
        return results

    results = run(scenario())
    for (group, _, _, category, want), (task_id, code) in zip(cases, results):
        label = (group, category, want)
        if via == "http":
            assert code == want[0], label
        task = env.task(task_id)
        steps = env.steps(task_id)
        assert task["status"] == want[1], label
        assert steps[-1]["status"] == want[2], label
        if want[1] == 3:
            assert steps[-1]["log"] == want[3], label
            assert task["ended_at"].year > 1, label
    env.server.wait_log("has already ended")
    canceled = [task_id for (_, _, _, _, want), (task_id, _) in zip(cases, results) if want[1] == 3]
    for task_id in canceled:
        wait_shipped(env.log_manager, f"User {env.user_id} canceled group task {task_id}")
