"""Throttling of password guessing at the login, against the real binary with low limits from the test
settings OPSDESK_TEST_LOGIN_USER_FAILURES, _ADDRESS_FAILURES and _LOCK_SECONDS (the first lock-out of a
name). Every request comes from 127.0.0.1."""

import time

import pytest

from helpers import b64, db_user, http


def login(server, username, password):
    return http("POST", server.url + "/v1/user/auth/login", json={"Username": username, "Password": b64(password)})


def statuses(server, attempts):
    return [login(server, name, password).status_code for name, password in attempts]


def retry_after(answer):
    assert (answer.status_code, answer.text) == (429, "Too Many Requests")
    return int(answer.headers["Retry-After"])


def lock_lines(server):
    return [line["message"] for line in server.console_lines()
            if "locked for" in line.get("message", "") and line.get("level") == "info"]


@pytest.fixture
def throttled(start_server, fresh_db):
    def start(**limits):
        env = {f"OPSDESK_TEST_LOGIN_{name.upper()}": str(value) for name, value in limits.items()}
        server = start_server(db=fresh_db, env=env)
        for name in ("alice", "bob", "carol"):
            db_user(fresh_db, name, f"{name}-pw", "r")
        return server
    return start


def test_a_name_locks_after_its_failures_each_later_failure_doubles_it_and_a_login_resets_it(throttled, fresh_db):
    server = throttled(user_failures=3, lock_seconds=3)
    wrong, right = ("alice", "wrong-pw"), ("alice", "alice-pw")

    # A successful login starts the count again; the third failure is still answered 400.
    assert statuses(server, [wrong, wrong, right, wrong, wrong, wrong]) == [400, 400, 200, 400, 400, 400]
    first, since = retry_after(login(server, *right)), time.monotonic()
    assert first in (2, 3)
    # The lock holds for every spelling of the name and every password, and leaves other names alone.
    assert [login(server, name, password).status_code
            for name, password in [("ALICE", "alice-pw"), wrong, ("bob", "bob-pw")]] == [429, 429, 200]
    assert lock_lines(server) == ["Login of alice locked for 3 s after 3 failures"]

    # Refused attempts were not failures: after the lock-out one failure locks again, for twice as long.
    time.sleep(max(0.0, first - (time.monotonic() - since)))
    assert login(server, *wrong).status_code == 400
    second, since = retry_after(login(server, *right)), time.monotonic()
    assert second in (5, 6)
    assert lock_lines(server)[-1] == "Login of alice locked for 6 s after 4 failures"

    # Once it has run out the right password works and the doubling is over.
    time.sleep(max(0.0, second - (time.monotonic() - since)))
    assert statuses(server, [right, wrong, wrong, wrong]) == [200, 400, 400, 400]
    assert retry_after(login(server, *right)) in (2, 3)
    assert lock_lines(server)[-1] == "Login of alice locked for 3 s after 3 failures"
    # Refused attempts made no session.
    assert len(fresh_db.query("SELECT id FROM user_sessions")) == 3


def test_an_unknown_name_locks_as_a_known_one_does(throttled):
    server = throttled(user_failures=3)
    for name in ("nobody", "alice"):
        assert statuses(server, [(name, "wrong-pw")] * 3) == [400, 400, 400]
        assert retry_after(login(server, name, "wrong-pw")) == 30
    assert lock_lines(server) == ["Login of nobody locked for 30 s after 3 failures",
                                  "Login of alice locked for 30 s after 3 failures"]


def test_an_address_locks_for_15_minutes_after_its_failures_whatever_the_names(throttled):
    server = throttled(address_failures=4)
    # A successful login does not take back the address's failures.
    assert statuses(server, [("alice", "x-wrong"), ("bob", "x-wrong"), ("nobody", "x-wrong"), ("carol", "carol-pw"),
                             ("carol", "x-wrong")]) == [400, 400, 400, 200, 400]
    for name, password in [("alice", "alice-pw"), ("bob", "bob-pw"), ("stranger", "x-wrong")]:
        assert 895 <= retry_after(login(server, name, password)) <= 900
    assert lock_lines(server) == ["Login of 127.0.0.1 locked for 900 s after 4 failures"]
