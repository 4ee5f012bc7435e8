"""Console output forms and shipping of log lines to the log manager."""

import base64
import json
import re
import time

import pytest

from helpers import http

SHIPPED_LINE = re.compile(r"I (\d\d):(\d\d):(\d\d) (\d\d)-(\d\d)-(\d{4}) (.*)", re.S)


def stderr_lines(server):
    return [line for line in server.stderr().splitlines() if line]


def test_json_console_lines_have_level_time_message(start_server, fresh_db):
    server = start_server(db=fresh_db)
    http("GET", server.url + "/v1/user/")  # a refused request, so that handlers log too
    server.stop()

    lines = stderr_lines(server)
    assert lines, server.output()
    for raw in lines:
        value = json.loads(raw)
        assert list(value) == ["level", "time", "message"], raw
        assert value["level"] in ("info", "error"), raw  # DEBUG=false: no debug lines
        assert isinstance(value["time"], int) and abs(value["time"] - time.time()) < 600, raw
        assert isinstance(value["message"], str)


def test_coloured_console_lines(start_server, fresh_db):
    server = start_server(db=fresh_db, dotenv={"COLORIZED_OUTPUT": "true"})
    server.stop()

    lines = stderr_lines(server)
    assert lines, server.output()
    tagged = re.compile(r"\x1b\[90m\d\d:\d\d:\d\d\x1b\[0m \x1b\[[0-9;]+m(INF|ERR)\x1b\[0m .*")
    for raw in lines:
        assert tagged.fullmatch(raw), repr(raw)


def login(server, username, password):
    encoded = base64.b64encode(password.encode()).decode()
    return http("POST", server.url + "/v1/user/auth/login",
                json={"Username": username, "Password": encoded})


def login_as_master(server):
    answer = login(server, "admin", server.master_password)
    if answer.status_code in (404, 405, 501):
        pytest.skip(f"login is not built yet ({answer.status_code}): no code path ships a line")
    assert answer.status_code == 200, answer.text
    return answer


def test_each_shipped_line_is_one_post_with_the_exact_body(start_server, fresh_db, log_manager):
    log_manager.set_response(202, "taken")
    server = start_server(db=fresh_db, log_manager=log_manager)
    before = len(log_manager.requests)
    login_as_master(server)

    user_id = fresh_db.query("SELECT id FROM users WHERE username = 'admin'")[0]["id"]
    log_manager.wait_for(before + 1)
    line = server.wait_log("Log manager request, code: 202, body: taken")
    assert line["level"] == "info"
    logins = [r for r in log_manager.requests if b"has logged in" in r["body"]]
    assert len(logins) == 1, log_manager.requests
    request = logins[0]
    assert (request["method"], request["path"]) == ("POST", "/v1/log")
    assert request["headers"]["Content-Type"] == "application/json"
    body = json.loads(request["body"])
    assert list(body) == ["Type", "Logs"]
    assert body["Type"] == "system" and len(body["Logs"]) == 1
    match = SHIPPED_LINE.fullmatch(body["Logs"][0])
    assert match, body
    assert match.group(7) == f"User {user_id} has logged in"
    hh, mm, ss, day, month, year = (int(g) for g in match.groups()[:6])
    assert hh < 24 and mm < 60 and ss < 61 and 1 <= day <= 31 and 1 <= month <= 12
    assert abs(year - time.localtime().tm_year) <= 1
    assert request["body"] == json.dumps(body, separators=(",", ":"), ensure_ascii=False).encode()
    assert "has logged in" not in server.stderr()


def test_without_log_manager_each_line_logs_code_0(start_server, fresh_db):
    server = start_server(db=fresh_db)
    assert "LOG_MANAGER_SERVER_URL" not in server.env_values
    login_as_master(server)

    line = server.wait_log("Log manager request, code: 0, body: ")
    assert line == {"level": "info", "time": line["time"], "message": "Log manager request, code: 0, body: "}
    assert "has logged in" not in server.stderr()
