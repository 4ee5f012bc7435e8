"""A slow, hung or flooding inventory service costs the server nothing but its own few slots: requests to
it run a bounded number at once, a request that finds no slot within 1 s is refused with 503, answers are
bounded in memory, and thumbnails are cached so that repeated requests cost one pair of requests."""

import os
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

from fake_inventory import inventory  # noqa: F401  (fixture)
from helpers import add_role, db_session, db_user, http

PNG = b"\x89PNG\r\n\x1a\n" + bytes(range(256))


def start(start_server, fresh_db, inv, log_manager, **env):
    """A server with its worker pool as small as it gets: workers follow the CPUs the process may use,
    and two CPUs give the minimum of 8, which 30 requests would fill if each held a worker."""
    saved = os.sched_getaffinity(0)
    os.sched_setaffinity(0, set(sorted(saved)[:2]))
    try:
        return start_server(db=fresh_db, env={**inv.env(), **env}, log_manager=log_manager)
    finally:
        os.sched_setaffinity(0, saved)


def thumbnail(server, stock_id, timeout=30):
    started = time.monotonic()
    r = http("GET", f"{server.url}/v1/equipment/thumbnail/{stock_id}", timeout=timeout)
    return r, time.monotonic() - started


def wait_until(predicate, what, timeout=5):
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, f"{what} within {timeout} s"
        time.sleep(0.02)


@pytest.mark.parametrize("setting, slots", [({}, 4), ({"STORIX_MAX_CONCURRENT_REQUESTS": "2"}, 2)])
def test_a_hung_service_holds_only_its_slots(start_server, fresh_db, inventory, log_manager,  # noqa: F811
                                             setting, slots):
    server = start(start_server, fresh_db, inventory, log_manager, **setting)
    token = db_session(fresh_db, db_user(fresh_db, "tech", "tech-pw", add_role(fresh_db)))
    inventory.never_answer()

    # 30 thumbnails of different stock items: `slots` of them reach the service and hang there, the
    # others wait for a slot.
    pool = ThreadPoolExecutor(30)
    pending = [pool.submit(thumbnail, server, 1000 + i) for i in range(30)]
    wait_until(lambda: len(inventory.requests) == slots, f"{slots} requests reach the service")

    # Meanwhile a route that does not ask the service is answered as usual, again and again.
    for _ in range(5):
        started = time.monotonic()
        r = http("GET", f"{server.url}/v1/user", headers={"X-Authorization": token})
        took = time.monotonic() - started
        assert r.status_code == 200 and r.json()["Username"] == "tech"
        assert took < 1, took

    # Every request past the slots is refused once its second of waiting is over.
    wait_until(lambda: sum(f.done() for f in pending) == 30 - slots, f"{30 - slots} answers", timeout=10)
    refused = [f.result() for f in pending if f.done()]
    for r, took in refused:
        assert (r.status_code, r.text, r.headers["Retry-After"]) == (503, "Service Unavailable", "1")
        assert 0.9 < took < 3, took
    assert len(inventory.requests) == slots

    # The other routes that ask the service wait for a slot the same way.
    started = time.monotonic()
    r = http("POST", f"{server.url}/v1/machines", headers={"X-Authorization": token}, json={"Location": 1})
    assert (r.status_code, r.headers["Retry-After"]) == (503, "1")
    assert 0.9 < time.monotonic() - started < 3
    assert len(inventory.requests) == slots

    # The service comes back: the held requests go on (it knows none of these items: 500).
    inventory.answer(None)
    statuses = [f.result(timeout=15)[0].status_code for f in pending]
    assert (statuses.count(500), statuses.count(503)) == (slots, 30 - slots)
    pool.shutdown()


def test_a_repeated_thumbnail_costs_one_pair_of_requests(start_server, fresh_db, inventory,  # noqa: F811
                                                         log_manager):
    server = start(start_server, fresh_db, inventory, log_manager)
    inventory.items["42"] = {"pk": 42, "part_detail": {"thumbnail": "media/42.png"}}
    inventory.files["/media/42.png"] = PNG

    # Requests that arrive while the item is being fetched wait for that one fetch.
    inventory.never_answer()
    with ThreadPoolExecutor(10) as pool:
        pending = [pool.submit(thumbnail, server, 42) for _ in range(10)]
        wait_until(lambda: len(inventory.requests) == 1, "the first request reaches the service")
        # Most of the other nine arrive meanwhile and wait for the fetch under way; any that come later
        # find the picture cached. Either way the service sees one pair of requests.
        time.sleep(0.3)
        inventory.answer(None)
        answers = [f.result()[0] for f in pending]
    assert [(r.status_code, r.content) for r in answers] == [(200, PNG)] * 10

    # Later requests are served from memory.
    for _ in range(3):
        r, _ = thumbnail(server, 42)
        assert (r.status_code, r.headers["Content-Type"], r.content) == (200, "image/png", PNG)
    assert [q["path"] for q in inventory.requests] == ["/api/stock/42/", "/media/42.png"]


def test_a_failed_thumbnail_is_fetched_again(start_server, fresh_db, inventory, log_manager):  # noqa: F811
    server = start(start_server, fresh_db, inventory, log_manager)
    assert thumbnail(server, 42)[0].status_code == 500  # the service does not know the item yet
    inventory.items["42"] = {"pk": 42, "part_detail": {"thumbnail": "media/42.png"}}
    assert thumbnail(server, 42)[0].status_code == 500  # the picture is missing
    inventory.files["/media/42.png"] = PNG
    r, _ = thumbnail(server, 42)
    assert (r.status_code, r.content) == (200, PNG)
    assert [q["path"] for q in inventory.requests] == ["/api/stock/42/", "/api/stock/42/", "/media/42.png",
                                                       "/api/stock/42/", "/media/42.png"]


@pytest.mark.parametrize("setting, size, console", [
    ({"STORIX_MAX_BYTES_IN_FLIGHT": "1000000"}, 2_000_000,
     "Storix api answer dropped: answers in flight hold the limit of 1000000 bytes"),
    ({}, 17 << 20, "Storix api answer larger than 16777216 bytes dropped"),
])
def test_an_answer_too_large_to_hold_is_abandoned(start_server, fresh_db, inventory, log_manager,  # noqa: F811
                                                  setting, size, console):
    server = start(start_server, fresh_db, inventory, log_manager, **setting)
    token = db_session(fresh_db, db_user(fresh_db, "tech", "tech-pw",
                                         add_role(fresh_db, permissions=("equipment_documentation.view",))))
    inventory.huge_answer(size)
    # Abandoned reads as no answer: each route gives what it gives for a service that did not answer.
    assert thumbnail(server, 42)[0].status_code == 500
    server.wait_log(console)
    r = http("GET", f"{server.url}/v1/equipment/documentations/42", headers={"X-Authorization": token})
    assert (r.status_code, r.json()) == (200, {"Status": 0, "Documentations": None, "TotalPages": 0})
    r = http("POST", f"{server.url}/v1/machines", headers={"X-Authorization": token}, json={"Location": 1})
    assert r.status_code == 500
