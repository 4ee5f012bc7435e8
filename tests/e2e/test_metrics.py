"""GET /metrics: the exposition passes promtool, its counters move by exactly the requests and socket
events a client makes, and the token rule of METRICS_TOKEN."""

import asyncio
import re
import shutil
import subprocess
import time

import pytest
import requests
import websockets

from grouptasks_common import TOPIC, Client, collect_until, gt_env, start_task, task_ended, write_group  # noqa: F401
from helpers import db_session, db_user

SAMPLE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)$')
LABEL = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"')


def parse(text):
    """{(name, frozenset of label pairs): value} of every sample line."""
    samples = {}
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        match = SAMPLE.match(line)
        assert match, f"not a sample line: {line!r}"
        name, labels, value = match.groups()
        key = (name, frozenset(LABEL.findall(labels or "")))
        assert key not in samples, f"sample twice: {line!r}"
        samples[key] = float(value)
    return samples


def value(samples, name, **labels):
    return samples.get((name, frozenset(labels.items())), 0.0)


def scrape(server, **kw):
    res = requests.get(f"{server.url}/metrics", timeout=10, **kw)
    assert res.status_code == 200, res.text
    assert res.headers["Content-Type"] == "text/plain; version=0.0.4"
    return res.text


def scrape_until(server, ready, timeout=5):
    """Scrapes until ready(samples) holds (socket events reach the hub a moment after the close)."""
    deadline = time.monotonic() + timeout
    while True:
        samples = parse(scrape(server))
        if ready(samples) or time.monotonic() > deadline:
            return samples
        time.sleep(0.05)


async def open_and_close(server, token):
    ws = await websockets.connect(f"{server.ws_url}?auth={token}", compression=None, open_timeout=10,
                                  close_timeout=2, ping_interval=None)
    await asyncio.sleep(0.2)
    await ws.close()


@pytest.fixture
def server(start_server, fresh_db):
    srv = start_server(db=fresh_db)
    (srv.workdir / "public" / "hello.txt").write_text("hello")
    return srv


def test_exposition_passes_promtool_and_counts_exactly_the_requests_made(server, fresh_db):
    token = db_session(fresh_db, db_user(fresh_db, "metrics-user", "pw-123456", "no-such-role"))
    first = scrape(server)
    promtool = shutil.which("promtool")
    assert promtool, "promtool is missing (Debian package prometheus; scripts/setup.sh installs it)"
    checked = subprocess.run([promtool, "check", "metrics"], input=first, capture_output=True, text=True, timeout=30)
    assert checked.returncode == 0, checked.stdout + checked.stderr
    for family in ("process_resident_memory_bytes", "process_open_fds", "process_cpu_seconds_total",
                   "process_start_time_seconds", "opsdesk_ws_connections_open", "opsdesk_hub_events_waiting",
                   "opsdesk_db_connections", "opsdesk_step_runs_total", "opsdesk_steps_running",
                   "opsdesk_log_shipper_queue_depth", "opsdesk_log_lines_shipped_total",
                   "opsdesk_log_lines_dropped_total", "opsdesk_audit_lines_dropped_total",
                   "opsdesk_bcrypt_hashes_waiting"):
        assert f"\n# TYPE {family} " in first, family
    before = parse(first)

    profile = {"X-Authorization": token}
    for _ in range(3):
        assert requests.get(f"{server.url}/v1/user/profile", headers=profile, timeout=10).status_code == 200
    for path in ("/no/such/path", "/v1/NoSuchRoute"):
        assert requests.get(server.url + path, timeout=10).status_code == 404
    assert requests.get(f"{server.url}/hello.txt", timeout=10).status_code == 200
    assert requests.get(f"{server.url}/v1/grouptasks/SomeCategory", timeout=10).status_code == 401
    asyncio.run(asyncio.wait_for(open_and_close(server, token), 30))

    def settled(s):
        unregistered = value(s, "opsdesk_hub_events_total", kind="unregister", cmd="none")
        return (unregistered == value(before, "opsdesk_hub_events_total", kind="unregister", cmd="none") + 1
                and value(s, "opsdesk_ws_connections_open") == value(before, "opsdesk_ws_connections_open"))

    after = scrape_until(server, settled)

    def moved(name, **labels):
        return value(after, name, **labels) - value(before, name, **labels)

    requests_total = "opsdesk_http_requests_total"
    assert moved(requests_total, method="GET", route="/v1/user/profile", status="200") == 3
    assert moved("opsdesk_http_request_duration_seconds_count", route="/v1/user/profile") == 3
    assert moved("opsdesk_http_request_duration_seconds_bucket", route="/v1/user/profile", le="+Inf") == 3
    assert moved(requests_total, method="GET", route="unmatched", status="404") == 2
    assert moved(requests_total, method="GET", route="static", status="200") == 1
    # The pattern, never the path sent.
    assert moved(requests_total, method="GET", route="/v1/grouptasks/:category", status="401") == 1
    assert moved(requests_total, method="GET", route="/ws", status="101") == 1
    # The first scrape, and every scrape_until made before the last one.
    assert moved(requests_total, method="GET", route="/metrics", status="200") >= 1
    routes = {dict(labels).get("route") for (name, labels) in after if name == requests_total}
    assert not any("SomeCategory" in r or "no/such" in r for r in routes), routes

    assert moved("opsdesk_ws_connections_total") == 1
    assert moved("opsdesk_hub_events_total", kind="register", cmd="none") == 1
    assert moved("opsdesk_hub_events_total", kind="unregister", cmd="none") == 1
    assert moved("opsdesk_hub_event_duration_seconds_count", kind="register") == 1
    assert moved("opsdesk_ws_bytes_sent_total") > 0
    assert value(after, "opsdesk_ws_connections_open") == value(before, "opsdesk_ws_connections_open")
    # The profile reads ran statements on the pool.
    assert moved("opsdesk_db_statements_total") >= 3
    assert value(after, "process_open_fds") > 0 and value(after, "process_resident_memory_bytes") > 0


def test_with_a_token_only_a_bearer_of_it_may_read(start_server, fresh_db):
    srv = start_server(db=fresh_db, dotenv={"METRICS_TOKEN": "s3cret-scrape"})
    url = f"{srv.url}/metrics"
    cases = [
        ({}, 401),
        ({"Authorization": "Bearer wrong"}, 401),
        ({"Authorization": "Bearer s3cret-scrape-longer"}, 401),
        ({"Authorization": "Basic s3cret-scrape"}, 401),
        ({"Authorization": "s3cret-scrape"}, 401),
        ({"Authorization": "Bearer s3cret-scrape"}, 200),
        ({"Authorization": "bearer s3cret-scrape"}, 200),
    ]
    for headers, status in cases:
        res = requests.get(url, headers=headers, timeout=10)
        assert res.status_code == status, (headers, res.status_code, res.text)
        if status == 401:
            assert res.headers.get("WWW-Authenticate") == "Bearer", headers
            assert "opsdesk_" not in res.text
        else:
            assert "# TYPE opsdesk_http_requests_total counter" in res.text
    # Refused scrapes are counted like any other answer.
    text = requests.get(url, headers={"Authorization": "Bearer s3cret-scrape"}, timeout=10).text
    assert value(parse(text), "opsdesk_http_requests_total", method="GET", route="/metrics", status="401") == 5


def test_step_runs_count_by_how_they_ended_and_hub_messages_by_command(gt_env):
    env = gt_env(lambda g: write_group(g, "ends-failed", [{"script": "print('fine')"},
                                                         {"script": "import sys; sys.exit(2)"}]))
    before = parse(scrape(env.server))

    async def scenario():
        client = await Client.open(env.server, env.token, TOPIC)
        task_id = await start_task(client, "ends-failed")
        await collect_until(client, task_ended(task_id, 4))
        await client.close()

    asyncio.run(asyncio.wait_for(scenario(), 60))
    after = scrape_until(env.server, lambda s: value(s, "opsdesk_steps_running") == 0)

    def moved(name, **labels):
        return value(after, name, **labels) - value(before, name, **labels)

    assert moved("opsdesk_step_runs_total", status="finished") == 1
    assert moved("opsdesk_step_runs_total", status="failed") == 1
    assert moved("opsdesk_step_runs_total", status="canceled") == 0
    assert value(after, "opsdesk_steps_running") == 0
    assert moved("opsdesk_hub_events_total", kind="message", cmd="23") == 1  # the subscription
    assert moved("opsdesk_hub_events_total", kind="message", cmd="1") == 1   # the start
