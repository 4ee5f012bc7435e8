"""Live output of a running step against the real binary: messages 47 on the category's topic while the
script prints, and the task's steps page showing the output so far."""

import asyncio
import time

from grouptasks_common import (TOPIC, Client, collect_until, gt_env, run, start_task,  # noqa: F401
                               task_ended, write_group)
from helpers import http

TICKER = """
import time
for i in range(20):
    print(f"line {i}", flush=True)
    time.sleep(0.1)
"""


def test_a_running_steps_output_reaches_its_topic_and_the_steps_page_while_it_runs(gt_env):
    def groups(g):
        write_group(g, "ticker", [{"script": TICKER}])
        write_group(g, "quiet", [{"script": "print('other')"}], category="Other")

    env = gt_env(groups)
    url = f"{env.server.url}/v1/grouptasks/Demo/steps/"

    async def read_partial(task_id):
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            body = await asyncio.to_thread(lambda: http("GET", url + task_id,
                                                        headers={"X-Authorization": env.token}).json())
            running = [s for s in body["GroupTaskSteps"] or [] if s["Status"] == 2]
            if running and "line 3\n" in running[0]["Log"]:
                return running[0]["Log"]
            await asyncio.sleep(0.05)
        return None

    async def scenario():
        client = await Client.open(env.server, env.token, TOPIC)
        other = await Client.open(env.server, env.token, "/group-tasks/Other")
        task_id = await start_task(client, "ticker")
        partial, messages = await asyncio.gather(read_partial(task_id),
                                                 collect_until(client, task_ended(task_id, 1), timeout=20))
        elsewhere = await other.drain(0.3)
        return task_id, partial, messages, elsewhere

    task_id, partial, messages, elsewhere = run(scenario())
    stored = env.steps(task_id)[0]
    full = "".join(f"line {i}\n" for i in range(20))
    assert stored["log"] == full

    live = [(i, m["Body"]) for i, m in enumerate(messages) if m["Cmd"] == 47]
    # About two seconds of output at most one message every 250 ms: several, joined exactly the log.
    assert 3 <= len(live) <= 10, [body["Output"] for _, body in live]
    assert "".join(body["Output"] for _, body in live) == full
    assert all(body["GroupTaskId"] == task_id and body["StepId"] == stored["id"] and body["Step"] == 1
               for _, body in live)
    final = next(i for i, m in enumerate(messages) if m["Cmd"] == 5 and m["Body"]["Status"] == 1)
    assert live[-1][0] < final

    # The page showed the running step's output so far, which the end continued.
    assert partial is not None, "no GET during the run showed the partial log"
    assert full.startswith(partial) and len(partial) < len(full)

    assert [m for m in elsewhere if m["Cmd"] == 47] == []
