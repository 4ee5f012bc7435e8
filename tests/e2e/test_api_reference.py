"""Real answers of the server against swagger/openapi.json: each answer's status is documented for its
route, its Content-Type is one the document gives for that status, and its body validates against the
documented schema. The records' keys are compared in the unit tests; this checks filled lists and the
error answers as they come over the wire."""

import json
import pathlib
import re
import uuid

import jsonschema
import pytest

from helpers import b64, db_api_key, db_session, http

ROOT = pathlib.Path(__file__).resolve().parents[2]
DOCUMENT = json.loads((ROOT / "swagger" / "openapi.json").read_text(encoding="utf-8"))
RESOLVER = jsonschema.RefResolver.from_schema(DOCUMENT)


def template_of(method, path):
    """The documented path template of the operation a request reaches, e.g. /v1/grouptasks/{category};
    a literal segment wins over a parameter (/v1/grouptasks/start is not a category)."""
    matching = []
    for template, item in DOCUMENT["paths"].items():
        pattern = "^" + re.sub(r"\\{[^}]+\\}", "[^/]+", re.escape(template)) + "$"
        if method.lower() in item and re.match(pattern, path, re.IGNORECASE):
            matching.append((template.count("{"), template))
    assert matching, f"{method} {path} matches no documented operation"
    return min(matching)[1]


def resolved(node):
    while "$ref" in node:
        node = RESOLVER.resolve(node["$ref"])[1]
    return node


def undocumented(method, path, answer):
    """What about `answer` the document does not say for this route; None when it says all of it."""
    op = DOCUMENT["paths"][template_of(method, path)][method.lower()]
    status = str(answer.status_code)
    if status not in op["responses"]:
        return f"status {status} is not documented"
    documented = resolved(op["responses"][status])
    if "content" not in documented:
        return None if answer.content == b"" else f"body {answer.content[:80]!r} where none is documented"
    media = answer.headers.get("Content-Type", "").split(";")[0].strip()
    if media not in documented["content"]:
        return f"Content-Type {media!r} is not documented for {status}"
    body = answer.json() if media == "application/json" else answer.text
    validator = jsonschema.Draft202012Validator(documented["content"][media]["schema"], resolver=RESOLVER)
    errors = [f"{'/'.join(map(str, e.absolute_path))}: {e.message}" for e in validator.iter_errors(body)]
    return "; ".join(errors) or None


@pytest.fixture
def admin(start_server, fresh_db):
    """A server whose first account (master role: every permission) has sessions, an API key, a
    notification and a log manager connection, so that the answers' lists are filled."""
    server = start_server()
    user_id = fresh_db.query("SELECT id FROM users WHERE username = 'admin'")[0]["id"]
    answer = http("POST", server.url + "/v1/user/auth/login",
                  json={"Username": "admin", "Password": b64(server.master_password)})
    assert answer.status_code == 200, answer.text
    db_api_key(fresh_db, user_id)
    fresh_db.execute("INSERT INTO notifications (id, type, user_id, title, created_at) VALUES (%s, 1, %s, 't', NOW(3))",
                     (str(uuid.uuid4()), user_id))
    fresh_db.execute("INSERT INTO log_manager_server_connections (id, display_name, address, created_at)"
                     " VALUES (%s, 'logs', 'http://127.0.0.1:1', NOW(3))", (str(uuid.uuid4()),))
    fresh_db.execute("INSERT INTO scanners (id, name, used_by_user_id) VALUES ('s1', 'one', '')")
    return server, answer.json()["Session"], user_id


def test_answers_are_documented_with_their_bodies(admin):
    server, token, user_id = admin
    auth = {"X-Authorization": token}
    # method, path, request keywords, expected status (the answer must also be documented)
    cases = [
        ("POST", "/v1/user/auth/login", {"json": {"Username": "admin", "Password": b64("wrong-password")}}, 400),
        ("POST", "/v1/user/auth/login", {"data": "Username=admin", "headers": {"Content-Type": "text/plain"}}, 400),
        ("GET", "/v1/user", {}, 401),
        ("GET", "/v1/user", {"headers": auth}, 200),
        ("GET", "/v1/user/profile", {"headers": auth}, 200),
        ("GET", "/v1/users", {"headers": auth}, 200),
        ("GET", "/v1/adminarea/roles", {"headers": auth}, 200),
        ("GET", "/v1/notifications?page=1", {"headers": auth}, 200),
        ("GET", "/v1/notifications?page=one", {"headers": auth}, 400),
        ("POST", "/v1/notifications", {"headers": auth, "json": {"Type": 1, "Title": "hi", "UserIds": [user_id]}}, 200),
        ("POST", "/v1/notifications", {"headers": auth, "json": {"Type": 1, "Title": "hi", "UserIds": ["nobody"]}}, 422),
        ("GET", "/v1/lmsc", {"headers": auth}, 200),
        ("GET", "/v1/scanners", {"headers": auth}, 200),
        ("GET", "/v1/equipment/documentation/1/none", {"headers": auth}, 200),
        ("GET", "/v1/equipment/documentations/1a", {"headers": auth}, 400),
        ("POST", "/v1/grouptasks/start", {"headers": auth, "json": {"Category": "Demo"}}, 400),
        ("POST", "/v1/grouptasks/start", {"headers": {**auth, "Content-Type": "text/plain"}, "data": "{}"}, 400),
        ("GET", "/v1/grouptasks/Demo/steps/none", {"headers": auth}, 401),
        ("DELETE", "/v1/user/session/none", {"headers": auth}, 200),
        ("DELETE", "/v1/user/auth/logout", {"headers": auth}, 201),
    ]
    wrong = {}
    for method, path, kw, want in cases:
        answer = http(method, server.url + path, **kw)
        label = f"{method} {path} -> {answer.status_code}"
        if answer.status_code != want:
            wrong[label] = f"expected {want}: {answer.text[:200]}"
        elif problem := undocumented(method, path.split("?")[0], answer):
            wrong[label] = problem
    assert wrong == {}


def test_an_undocumented_answer_is_caught():
    # The check itself: a status, a type or a body the document does not give is reported.
    class Answer:
        def __init__(self, status, content_type, body):
            self.status_code, self.headers, self.content = status, {"Content-Type": content_type}, body.encode()
            self.text = body

        def json(self):
            return json.loads(self.text)

    assert undocumented("GET", "/v1/lmsc", Answer(418, "text/plain", "teapot"))
    assert undocumented("GET", "/v1/lmsc", Answer(200, "text/html", "[]"))
    assert undocumented("GET", "/v1/lmsc", Answer(200, "application/json", '[{"Id": 1}]'))
    assert undocumented("GET", "/v1/user", Answer(401, "text/plain; charset=utf-8", "Forbidden"))
    assert undocumented("GET", "/v1/lmsc", Answer(200, "application/json", "[]")) is None
