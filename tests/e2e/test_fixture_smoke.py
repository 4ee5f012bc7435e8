"""The shared e2e fixture itself: its database helpers against the schema the real server creates,
and the recording fake log manager."""

import requests

from helpers import bcrypt_check, db_session, db_user, http, raw_http


def test_server_serves_on_fresh_database_and_helpers_match_its_schema(start_server, fresh_db):
    server = start_server(db=fresh_db)

    assert http("GET", server.url + "/").status_code < 500
    tables = {next(iter(row.values())) for row in fresh_db.query("SHOW TABLES")}
    assert {"users", "user_sessions"} <= tables

    user_id = db_user(fresh_db, "alice", "secret pw", role_id="role-1")
    token = db_session(fresh_db, user_id)
    user = fresh_db.query("SELECT username, password, deactivated FROM users WHERE id = %s", (user_id,))
    assert user[0]["username"] == "alice" and user[0]["deactivated"] == 0
    assert bcrypt_check("secret pw", user[0]["password"])
    assert user[0]["password"].startswith("$2b$10$")
    assert len(token) == 36 and [token[i] for i in (8, 13, 18, 23)] == ["-"] * 4
    assert fresh_db.query("SELECT user_id, expires_at > NOW() AS valid FROM user_sessions") == [
        {"user_id": user_id, "valid": 1}]


def test_log_manager_records_requests_and_answers_as_told(log_manager):
    requests.post(log_manager.url + "/v1/log", json={"Type": "system", "Logs": ["x"]}, timeout=5)
    log_manager.set_response(503, "down")
    answer = raw_http(log_manager.port, b"POST /v1/log HTTP/1.1\r\nHost: x\r\n"
                      b"Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n")

    first, second = log_manager.wait_for(2)
    assert (first["method"], first["path"], first["json"]) == (
        "POST", "/v1/log", {"Type": "system", "Logs": ["x"]})
    assert first["headers"]["Content-Type"] == "application/json"
    assert second["body"] == b"abc" and second["json"] is None
    assert answer.startswith(b"HTTP/1.0 503") and answer.endswith(b"down")
