"""What a step script can cost the server: its output is held in bounded memory and never echoed, and
no more than GROUPTASKS_MAX_CONCURRENT_STEPS scripts run at once while further runs wait their turn."""

import pathlib
import re
import time

from grouptasks_common import (TOPIC, Client, collect_until, gt_env, run, start_task,  # noqa: F401
                               task_ended, write_group)

HUGE_LINES = 51200  # of 1024 bytes: 50 MiB
HUGE = f"""
import sys
line = b'x' * 1023 + b'\\n'
for _ in range({HUGE_LINES}):
    sys.stdout.buffer.write(line)
print('THE END')
"""


def rss_kib(pid):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise AssertionError("no VmRSS")


def test_a_huge_output_is_stored_as_its_cut_end_in_bounded_memory_and_not_echoed(gt_env):
    env = gt_env(lambda g: (write_group(g, "small", [{"script": "print('warm')"}]),
                            write_group(g, "huge", [{"script": HUGE}])))

    async def scenario():
        client = await Client.open(env.server, env.token, TOPIC)
        # A first run warms up what any run needs once (threads, buffers), so the second shows the output.
        warm = await start_task(client, "small", remember="warm")
        await collect_until(client, task_ended(warm, 1))
        before = rss_kib(env.server.proc.pid)
        huge = await start_task(client, "huge", remember="huge")
        await collect_until(client, task_ended(huge, 1), timeout=120)
        return huge, before, rss_kib(env.server.proc.pid)

    task_id, before, after = run(scenario())
    log = env.steps(task_id)[0]["log"]
    printed = HUGE_LINES * 1024 + len("THE END\n")
    cut = re.match(r"\[output cut: first (\d+) bytes dropped\]\n", log)
    assert cut, log[:80]
    kept = log[cut.end():]
    assert kept.endswith("x\nTHE END\n")
    assert int(cut.group(1)) + len(kept.encode()) == printed  # the marker counts exactly what was dropped
    assert len(log.encode()) <= 65535
    # A regression bound, generous for the sanitizer build: the output itself is 50 MiB.
    assert after - before < 30 * 1024, f"RSS grew by {after - before} KiB"
    assert "THE END" not in env.server.stdout() + env.server.stderr()
    assert "x" * 100 not in env.server.stdout() + env.server.stderr()


SLOT_SCRIPT = """
import os, time, uuid
name = os.path.join({shared!r}, str(uuid.uuid4()))
start = time.time()
open(name + '.started', 'w').close()
time.sleep(2.0)
open(name + '.ran', 'w').write(f'{{start}} {{time.time()}}')
"""


def test_at_most_the_limit_of_scripts_run_at_once_and_the_others_wait_showing_running(gt_env, tmp_path):
    shared = tmp_path / "slots"
    shared.mkdir()
    env = gt_env(lambda g: write_group(g, "slow", [{"script": SLOT_SCRIPT.format(shared=str(shared))}]),
                 env={"GROUPTASKS_MAX_CONCURRENT_STEPS": "2"})

    async def scenario():
        client = await Client.open(env.server, env.token, TOPIC)
        ids = [await start_task(client, "slow", remember=f"r{n}") for n in range(5)]
        deadline = time.monotonic() + 30
        while len(list(shared.glob("*.started"))) < 2 or not all(env.steps(task_id) for task_id in ids):
            assert time.monotonic() < deadline, "no two scripts started"
            time.sleep(0.02)
        # Two scripts run (each for 2 s); the other three runs wait, their step and task showing running.
        assert not list(shared.glob("*.ran")), "the first scripts ended before the check"
        for task_id in ids:
            assert env.task(task_id)["status"] == 2
            assert [s["status"] for s in env.steps(task_id)] == [2]
        assert len(list(shared.glob("*.started"))) == 2
        done = [task_ended(task_id, 1) for task_id in ids]
        await collect_until(client, lambda ms: all(d(ms) for d in done), timeout=60)
        return ids

    ids = run(scenario())
    assert all(env.task(task_id)["status"] == 1 for task_id in ids)
    spans = [tuple(map(float, p.read_text().split())) for p in shared.glob("*.ran")]
    assert len(spans) == 5
    events = sorted([(start, 1) for start, _ in spans] + [(end, -1) for _, end in spans])
    at_once, most = 0, 0
    for _, change in events:
        at_once += change
        most = max(most, at_once)
    assert most == 2, spans
