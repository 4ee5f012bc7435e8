"""Orderly shutdown on SIGTERM / SIGINT, against the real binary, MariaDB and a fake inventory: new
connections are refused at once, a request under way still gets its answer, every socket gets close
1001, running step scripts (and their children) are stopped and stored as failed, and the process
exits 0; a second signal ends it at once with 1."""

import asyncio
import os
import signal
import socket
import threading
import time

import pytest

from fake_inventory import inventory  # noqa: F401  (fixture)
from grouptasks_common import TOPIC, Client, gt_env, start_task, write_group  # noqa: F401
from helpers import http

INTERRUPTED = "[step interrupted: the server stopped]"

# Writes its pid, then sleeps through SIGTERM: only the SIGKILL that follows ends it.
IGNORES_TERM = """
import os, signal, sys, time
signal.signal(signal.SIGTERM, signal.SIG_IGN)
open(os.environ["PID_DIR"] + "/ignorer", "w").write(str(os.getpid()))
print("ignorer started", flush=True)
time.sleep(60)
"""
# Starts a child that would outlive it, writes both pids, then sleeps.
STARTS_CHILD = """
import os, subprocess, sys, time
child = subprocess.Popen(["sleep", "60"])
open(os.environ["PID_DIR"] + "/parent", "w").write(f"{os.getpid()} {child.pid}")
print("parent started", flush=True)
time.sleep(60)
"""


def alive(pid):
    """True while `pid` is a process that has not ended (a zombie counts as ended)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def wait_for(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, what
        time.sleep(0.02)


def refused(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return False
    except ConnectionRefusedError:
        return True


async def until_closed(client, timeout):
    """Every message the page gets until the server closes its socket."""
    deadline = time.monotonic() + timeout
    while client.closed is None:
        assert time.monotonic() < deadline, f"socket still open; got {client.inbox}"
        await client._pump(deadline - time.monotonic())
    return client.inbox


def slow_thumbnail(server, inv, delay, stock="42"):
    """Starts GET of a thumbnail whose two inventory requests each take `delay` s; returns the thread
    and the dict that gets the answer's status."""
    inv.answer(200, {"pk": int(stock), "part_detail": {"thumbnail": "media/part/1.png"}}, delay=delay)
    result = {}

    def get():
        r = http("GET", f"{server.url}/v1/equipment/thumbnail/{stock}", timeout=30)
        result["status"], result["body"] = r.status_code, r.content
    thread = threading.Thread(target=get)
    thread.start()
    wait_for(lambda: inv.requests, 5, "the thumbnail request did not reach the inventory")
    return thread, result


@pytest.mark.parametrize("with_steps", [False, True])
def test_sigterm_stops_runs_answers_requests_closes_sockets_and_exits_0(gt_env, inventory, tmp_path, with_steps):
    pid_dir = tmp_path / "pids"
    pid_dir.mkdir()

    def groups(d):
        write_group(d, "ignorer", [{"script": IGNORES_TERM}])
        write_group(d, "parent", [{"script": STARTS_CHILD}])
    env = gt_env(groups, env={**inventory.env(), "PID_DIR": str(pid_dir)})
    server = env.server

    async def scenario():
        client = await Client.open(server, env.token, TOPIC)
        ids, pids = [], []
        if with_steps:
            ids = [await start_task(client, "ignorer", remember="a"), await start_task(client, "parent", remember="b")]
            wait_for(lambda: (pid_dir / "ignorer").exists() and (pid_dir / "parent").exists(), 15,
                     "the step scripts did not start")
            pids = [int((pid_dir / "ignorer").read_text())] + [int(p) for p in (pid_dir / "parent").read_text().split()]
        request, answer = slow_thumbnail(server, inventory, delay=1.5)

        signaled = time.monotonic()
        server.proc.send_signal(signal.SIGTERM)
        wait_for(lambda: refused(server.port), 1, "a new connection was still accepted")
        assert "status" not in answer, "the request in flight was answered before the listener closed"

        messages = await until_closed(client, timeout=20)
        rc = server.wait_exit(20)
        elapsed = time.monotonic() - signaled
        request.join(5)
        return ids, pids, messages, client.closed, rc, elapsed, answer

    ids, pids, messages, closed, rc, elapsed, answer = asyncio.run(scenario())

    assert closed == (1001, "server shutting down")
    assert answer["status"] == 200
    assert rc == 0 and elapsed < 20, (rc, elapsed)
    line = server.wait_log("Shutting down (signal SIGTERM)")
    assert line["level"] == "info"
    assert [p for p in pids if alive(p)] == []
    for task_id, output in zip(ids, ["ignorer started\n", "parent started\n"]):
        task = env.task(task_id)
        [step] = env.steps(task_id)
        assert (task["status"], step["status"]) == (4, 4)
        assert step["log"] == output + INTERRUPTED
        # The page saw the failed step and task before its socket was closed.
        assert any(m["Cmd"] == 5 and m["Body"].get("GroupTasksId") == task_id and m["Body"]["Status"] == 4
                   for m in messages), messages
        assert any(m["Cmd"] == 6 and m["Body"].get("Id") == task_id and m["Body"]["Status"] == 4
                   for m in messages), messages


@pytest.mark.parametrize("first", [signal.SIGTERM, signal.SIGINT])
def test_second_signal_during_shutdown_exits_1_at_once(start_server, inventory, first):
    server = start_server(env=inventory.env())
    # A request that is never answered holds the shutdown in its wait for requests.
    inventory.never_answer()
    def get():
        try:
            http("GET", server.url + "/v1/equipment/thumbnail/7", timeout=30)
        except OSError:
            pass  # the process ends under it
    request = threading.Thread(target=get, daemon=True)
    request.start()
    wait_for(lambda: inventory.requests, 5, "the thumbnail request did not reach the inventory")

    server.proc.send_signal(first)
    server.wait_log(f"Shutting down (signal {first.name})")
    assert server.proc.poll() is None
    sent = time.monotonic()
    server.proc.send_signal(signal.SIGTERM)
    assert server.wait_exit(5) == 1
    assert time.monotonic() - sent < 1
