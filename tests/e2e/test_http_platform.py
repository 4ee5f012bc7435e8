"""The HTTP layer of the real binary seen over raw sockets: CORS, the preflight answer, the body limit,
404/405, static files of the public folder and every way out of it, keep-alive pipelining and HEAD."""

import base64
import json
import os
import re
import uuid

import pytest

from helpers import db_session, db_user, raw_http

SECRET = "TOP-SECRET-outside-the-public-folder"
METHODS = "GET,POST,HEAD,PUT,DELETE,PATCH"
LIMIT = 104857600


# ------------------------------------------------------------------------------------------ helpers

class Answer:
    def __init__(self, status, headers, body):
        self.status, self.headers, self.body = status, headers, body

    def all(self, name):
        return [v for k, v in self.headers if k.lower() == name.lower()]

    def get(self, name):
        values = self.all(name)
        assert len(values) <= 1, (name, values)
        return values[0] if values else None

    @property
    def text(self):
        return self.body.decode("utf-8", "replace")

    def __repr__(self):
        return f"<{self.status} {self.headers} {self.body[:200]!r}>"


def parse_answers(data, head=()):
    """Splits raw bytes into the responses they hold; the indexes in `head` answered HEAD requests
    (headers only, whatever Content-Length says)."""
    answers = []
    while data:
        end = data.find(b"\r\n\r\n")
        assert end >= 0, f"incomplete response: {data[:300]!r}"
        lines = data[:end].decode("latin-1").split("\r\n")
        data = data[end + 4:]
        match = re.match(r"HTTP/1\.[01] (\d{3})", lines[0])
        assert match, lines[0]
        status = int(match.group(1))
        headers = [tuple(part.strip() for part in line.split(":", 1)) for line in lines[1:]]
        length = next((int(v) for k, v in headers if k.lower() == "content-length"), 0)
        if len(answers) in head or status in (204, 304) or status < 200:
            length = 0
        assert len(data) >= length, f"body cut short: {len(data)} of {length}"
        answers.append(Answer(status, headers, data[:length]))
        data = data[length:]
    return answers


def request(method, target, headers=(), body=b"", close=False):
    lines = [f"{method} {target} HTTP/1.1", "Host: 127.0.0.1", *headers]
    if body:
        lines.append(f"Content-Length: {len(body)}")
    if close:
        lines.append("Connection: close")
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body


def ask(server, method, target, headers=(), body=b""):
    """One request on its own connection; the one answer to it."""
    raw = raw_http(server.port, request(method, target, headers, body, close=True), until_close=True)
    answers = parse_answers(raw, head={0} if method == "HEAD" else ())
    assert len(answers) == 1, raw
    return answers[0]


def assert_cors(answer):
    assert answer.get("Vary") == "Origin", answer
    assert answer.get("Access-Control-Allow-Origin") == "*", answer
    assert answer.all("Server") == [], answer
    assert answer.all("Access-Control-Allow-Methods") == [], answer


@pytest.fixture
def server(start_server, fresh_db):
    """A running server whose public folder holds files, folders and symlinks, with a secret file
    beside (outside) the public folder."""
    srv = start_server(db=fresh_db)
    public = srv.workdir / "public"
    (srv.workdir / "secret.txt").write_text(SECRET)
    (public / "hello.txt").write_text("hello static\n")
    (public / "with space.txt").write_text("spaced")
    (public / "index.html").write_text("<p>root index</p>")
    (public / "docs").mkdir()
    (public / "docs" / "index.html").write_text("<p>docs index</p>")
    (public / "docs" / "page.html").write_text("<p>page</p>")
    (public / "nolisting").mkdir()
    (public / "nolisting" / "listed-name.txt").write_text("x")
    os.symlink("hello.txt", public / "link_in")
    os.symlink(srv.workdir / "secret.txt", public / "link_out")
    os.symlink(srv.workdir, public / "dir_out")
    os.symlink("../../secret.txt", public / "docs" / "rel_out")
    return srv


# --------------------------------------------------------------------------------------------- CORS

@pytest.mark.parametrize("method,target,status", [
    ("GET", "/hello.txt", 200),               # a static file
    ("GET", "/nope", 404),                    # no route
    ("GET", "/v1/user/auth/login", 405),      # a route for another method
    ("GET", "/v1/user", 401),                 # refused by the access check
    ("POST", "/v1/user/auth/login", 400),     # answered by a handler
    ("GET", "/ws", 426),                      # the WebSocket admission
])
def test_every_answer_carries_the_cors_headers(server, method, target, status):
    answer = ask(server, method, target, headers=["Origin: http://client.example"],
                 body=b"not json" if method == "POST" else b"")
    assert answer.status == status, answer
    assert_cors(answer)


def test_options_of_any_path_is_answered_204_before_any_route(server):
    cases = [
        # target, extra headers, Access-Control-Allow-Headers expected
        ("/v1/user", ["Access-Control-Request-Headers: X-Authorization, content-TYPE"],
         "X-Authorization, content-TYPE"),                          # access check not run (no 401)
        ("/v1/user/auth/login", [], None),                          # login handler not run (no 400)
        ("/no/such/path", ["Access-Control-Request-Headers: X-Api-Key"], "X-Api-Key"),  # no 404
        ("/ws", [], None),                                          # admission not run (no 426)
        ("/hello.txt", ["Access-Control-Request-Headers:"], None),  # empty value: nothing to copy
        ("*", [], None),                                            # asterisk form
    ]
    for target, extra, allow_headers in cases:
        answer = ask(server, "OPTIONS", target,
                     headers=["Origin: http://client.example", "Access-Control-Request-Method: POST", *extra],
                     body=b"{not json")
        assert answer.status == 204, (target, answer)
        assert answer.body == b""
        assert answer.get("Vary") == "Origin, Access-Control-Request-Method, Access-Control-Request-Headers"
        assert answer.get("Access-Control-Allow-Origin") == "*"
        assert answer.get("Access-Control-Allow-Methods") == METHODS
        assert answer.get("Access-Control-Allow-Headers") == allow_headers, (target, answer)
        for absent in ("Access-Control-Allow-Credentials", "Access-Control-Expose-Headers",
                       "Access-Control-Max-Age", "Server", "Allow"):
            assert answer.all(absent) == [], (target, absent, answer)


# ------------------------------------------------------------------------------------- body limit

@pytest.mark.parametrize("extra", [[], ["Expect: 100-continue"]], ids=["plain", "expect-continue"])
def test_body_over_the_limit_is_refused_before_it_is_sent(server, extra):
    head = request("POST", "/v1/user/auth/login",
                   ["Content-Type: application/json", f"Content-Length: {LIMIT + 1}", *extra])
    # No body byte is sent: the answer must come from the headers alone, and the server then closes.
    raw = raw_http(server.port, head, timeout=10, until_close=True)
    assert not raw.startswith(b"HTTP/1.1 100"), raw
    answers = parse_answers(raw)
    assert [a.status for a in answers] == [413], raw
    assert answers[0].text == "Request Entity Too Large"
    assert_cors(answers[0])


def test_body_of_exactly_the_limit_is_waited_for(server):
    head = request("POST", "/v1/user/auth/login", ["Content-Type: application/json", f"Content-Length: {LIMIT}"])
    # The server reads on (the body is allowed), so nothing comes back while the body is missing.
    assert raw_http(server.port, head + b'{"Username"', timeout=1) == b""


# ------------------------------------------------------------------------------------ 404 and 405

def test_unrouted_paths_get_404_and_other_methods_405_with_allow(server):
    cases = [
        ("GET", "/nope", 404, "Cannot GET /nope", None),
        ("DELETE", "/nope/deeper?x=1", 404, "Cannot DELETE /nope/deeper", None),
        ("GET", "/v1/user/auth/login", 405, "Method Not Allowed", "POST"),
        ("PUT", "/V1/USER/AUTH/LOGIN/", 405, "Method Not Allowed", "POST"),  # case and "/" ignored
        ("POST", "/hello.txt", 405, "Method Not Allowed", "GET, HEAD"),      # a static file
    ]
    for method, target, status, text, allow in cases:
        answer = ask(server, method, target)
        assert (answer.status, answer.text) == (status, text), (method, target, answer)
        assert answer.get("Allow") == allow, (method, target, answer)
        assert answer.get("Content-Type") == "text/plain; charset=utf-8"


# ------------------------------------------------------------------------------------ static files

def test_static_files_and_folders_without_listing(server):
    cases = [
        # target, status, body, content type
        ("/hello.txt", 200, "hello static\n", "text/plain; charset=utf-8"),
        ("/with%20space.txt", 200, "spaced", "text/plain; charset=utf-8"),
        ("/link_in", 200, "hello static\n", None),             # a symlink that stays inside
        ("/", 200, "<p>root index</p>", "text/html; charset=utf-8"),
        ("/docs", 200, "<p>docs index</p>", "text/html; charset=utf-8"),
        ("/docs/", 200, "<p>docs index</p>", "text/html; charset=utf-8"),
        ("/docs/page.html", 200, "<p>page</p>", "text/html; charset=utf-8"),
        ("/hello.txt?v=2", 200, "hello static\n", "text/plain; charset=utf-8"),
        ("http://127.0.0.1/hello.txt", 200, "hello static\n", "text/plain; charset=utf-8"),  # absolute form
        ("/nolisting/", 404, "Cannot GET /nolisting/", "text/plain; charset=utf-8"),
        ("/nolisting", 404, "Cannot GET /nolisting", "text/plain; charset=utf-8"),
        ("/avatars/", 404, "Cannot GET /avatars/", "text/plain; charset=utf-8"),  # made at start-up
        ("/missing.txt", 404, "Cannot GET /missing.txt", "text/plain; charset=utf-8"),
    ]
    for target, status, body, content_type in cases:
        answer = ask(server, "GET", target)
        assert (answer.status, answer.text) == (status, body), (target, answer)
        if content_type:
            assert answer.get("Content-Type") == content_type, (target, answer)
        assert "listed-name" not in answer.text


def test_uploaded_and_published_files_are_sandboxed_and_active_types_downloaded(server):
    # The web console's own files carry nosniff only; files of the folders that uploads and step output
    # go to are sandboxed, and every type that could run script is a download.
    public = server.workdir / "public"
    task = public / "grouptasks" / str(uuid.uuid4())
    task.mkdir(parents=True)
    names = {ext: f"{uuid.uuid4()}.{ext}" for ext in ("html", "svg", "png", "JSON")}
    (task / names["html"]).write_text("<script>alert(document.cookie)</script>")
    (task / names["svg"]).write_text('<svg xmlns="http://www.w3.org/2000/svg"><script>alert(1)</script></svg>')
    (task / names["png"]).write_bytes(b"\x89PNG\r\n\x1a\n")
    (task / names["JSON"]).write_text("{}")
    (public / "avatars" / "a.html").write_text("<p>avatar</p>")
    (public / "equipmentdocumentation" / "d1").mkdir()
    (public / "equipmentdocumentation" / "d1" / "p.jpeg").write_bytes(b"\xff\xd8")
    (public / "equipmentdocumentation" / "d1" / "p.xml").write_text("<x/>")
    base = "/grouptasks/" + task.name + "/"
    cases = [
        # target, content type, sandboxed, download
        (base + names["html"], "text/html; charset=utf-8", True, True),
        (base + names["svg"], "image/svg+xml", True, True),
        (base + names["png"], "image/png", True, False),
        (base + names["JSON"], "application/json", True, False),
        ("/avatars/a.html", "text/html; charset=utf-8", True, True),
        ("/equipmentdocumentation/d1/p.jpeg", "image/jpeg", True, False),
        ("/equipmentdocumentation/d1/p.xml", "text/xml; charset=utf-8", True, True),
        ("/docs/page.html", "text/html; charset=utf-8", False, False),  # the console's own files
        ("/", "text/html; charset=utf-8", False, False),
        ("/hello.txt", "text/plain; charset=utf-8", False, False),
    ]
    for target, content_type, sandboxed, download in cases:
        for method in ("GET", "HEAD"):
            answer = ask(server, method, target)
            assert answer.status == 200, (method, target, answer)
            assert answer.get("Content-Type") == content_type, (method, target, answer)
            assert answer.get("X-Content-Type-Options") == "nosniff", (method, target, answer)
            assert answer.get("Content-Security-Policy") == ("sandbox" if sandboxed else None), (target, answer)
            assert answer.get("Content-Disposition") == ("attachment" if download else None), (target, answer)


@pytest.mark.parametrize("target", [
    "/../secret.txt",
    "/docs/../../secret.txt",
    "/%2e%2e/secret.txt",
    "/%2E%2E%2Fsecret.txt",
    "/..%2fsecret.txt",
    "/docs%2f..%2f..%2fsecret.txt",
    "/..%5csecret.txt",
    "/docs/..%5c..%5csecret.txt",
    "/hello.txt%00",
    "/hello.txt%00.png",
    "/%00/../secret.txt",
    "/link_out",                 # symlink to a file outside
    "/dir_out/secret.txt",       # symlink to a folder outside
    "/docs/rel_out",             # relative symlink that climbs out
    "http://127.0.0.1/../secret.txt",  # absolute form
])
def test_nothing_outside_the_public_folder_is_served(server, target):
    raw = raw_http(server.port, request("GET", target, close=True), until_close=True)
    assert SECRET.encode() not in raw
    answers = parse_answers(raw)
    assert [a.status for a in answers] == [404], raw
    assert answers[0].text.startswith("Cannot GET "), answers[0]


# --------------------------------------------------------------------------------- one connection

def test_pipelined_requests_on_one_connection_are_answered_in_order(server, fresh_db):
    user_id = db_user(fresh_db, "pipeline", "pw", str(uuid.uuid4()))
    token = db_session(fresh_db, user_id)
    auth = [f"X-Authorization: {token}"]
    # The login (one bcrypt comparison, on the worker pool) is the slowest of them and goes first; the
    # HEAD answer has a Content-Length but no body, so a wrong framing would shift every later answer.
    data = b"".join([
        request("POST", "/v1/user/auth/login", ["Content-Type: application/json"],
                json.dumps({"Username": "nobody",
                            "Password": base64.b64encode(b"long-enough").decode()}).encode()),
        request("HEAD", "/V1/User/", auth),
        request("GET", "/v1/user", auth),
        request("HEAD", "/hello.txt"),
        request("GET", "/hello.txt"),
        request("GET", "/nope", close=True),
    ])
    raw = raw_http(server.port, data, timeout=10, until_close=True)
    answers = parse_answers(raw, head={1, 3})
    assert [a.status for a in answers] == [400, 200, 200, 200, 200, 404], raw

    login, head_user, get_user, head_file, get_file, missing = answers
    assert login.text == "Bad Request"
    assert head_user.body == b"" and get_user.body
    assert json.loads(get_user.body)["Username"] == "pipeline"
    assert head_user.get("Content-Length") == str(len(get_user.body))
    assert head_user.get("Content-Type") == get_user.get("Content-Type") == "application/json"
    assert head_file.get("Content-Length") == str(len(b"hello static\n")) and head_file.body == b""
    assert get_file.text == "hello static\n"
    assert missing.text == "Cannot GET /nope"
    for answer in answers:
        assert_cors(answer)
