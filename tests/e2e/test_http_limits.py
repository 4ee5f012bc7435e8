"""What a careless or hostile HTTP peer can hold, against the real binary: the read deadlines (headers,
body pace, idle keep-alive, shortened by test settings) and the cap on open connections, WebSocket ones
included."""

import socket
import time

import pytest

from helpers import db_session, db_user

DEADLINES = {
    "OPSDESK_TEST_HTTP_HEADER_TIMEOUT_MS": "1000",
    "OPSDESK_TEST_HTTP_IDLE_TIMEOUT_MS": "2500",
    "OPSDESK_TEST_HTTP_BODY_GRACE_MS": "1000",
}
GET_HELLO = b"GET /hello.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"


# ------------------------------------------------------------------------------------------ helpers

class Conn:
    """A raw client connection that tells an answer from the server closing it."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.opened = time.monotonic()
        self.pending = b""

    def send(self, data):
        """Sends; False when the server has already closed the connection."""
        try:
            self.sock.sendall(data)
            return True
        except (BrokenPipeError, ConnectionResetError):
            return False

    def outcome(self, seconds):
        """Within `seconds`: "closed" (by the server, nothing sent), "data" (bytes arrived; they stay to
        be read) or "open"."""
        if self.pending:
            return "data"
        self.sock.settimeout(seconds)
        try:
            data = self.sock.recv(1, socket.MSG_PEEK)
        except socket.timeout:
            return "open"
        except ConnectionResetError:
            return "closed"
        return "data" if data else "closed"

    def closed_within(self, seconds):
        """True when the server closes the connection within `seconds`, sending nothing."""
        result = self.outcome(seconds)
        assert result != "data", f"answered instead of closed: {self.sock.recv(300)!r}"
        return result == "closed"

    def answer(self, timeout=5):
        """The status of one whole answer (headers and a Content-Length body)."""
        self.sock.settimeout(timeout)
        while b"\r\n\r\n" not in self.pending:
            chunk = self.sock.recv(65536)
            assert chunk, f"closed before an answer: {self.pending!r}"
            self.pending += chunk
        head, _, rest = self.pending.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        length = next((int(v) for k, _, v in (line.partition(":") for line in lines[1:])
                       if k.strip().lower() == "content-length"), 0)
        while len(rest) < length:
            chunk = self.sock.recv(65536)
            assert chunk, "closed in the middle of the body"
            rest += chunk
        self.pending = rest[length:]
        return int(lines[0].split()[1])

    def close(self):
        self.sock.close()


def trickle(conn, data, pause):
    """Sends `data` one byte per `pause` seconds; the seconds from the connection's opening until the
    server closed it, or None when all of it was sent and the connection stayed open."""
    for i in range(len(data)):
        if not conn.send(data[i:i + 1]) or conn.closed_within(pause):
            return time.monotonic() - conn.opened
    return None


@pytest.fixture
def server(start_server, fresh_db):
    srv = start_server(db=fresh_db, env=DEADLINES)
    (srv.workdir / "public" / "hello.txt").write_text("hello")
    return srv


# ------------------------------------------------------------------------------------------ headers

def test_headers_must_have_arrived_within_the_deadline_of_the_accept(server):
    # Headers that trickle in are cut at the deadline, unanswered, however steadily they come.
    slow = Conn(server.port)
    closed_after = trickle(slow, b"GET /hello.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + b"a" * 100, 0.1)
    assert closed_after is not None and 0.8 < closed_after < 2.5, closed_after

    # A connection that sends nothing is closed at the same deadline.
    silent = Conn(server.port)
    assert not silent.closed_within(0.7)
    assert silent.closed_within(2)
    assert 0.8 < time.monotonic() - silent.opened < 2.5

    # Headers that come in pieces but complete in time are answered.
    ok = Conn(server.port)
    for piece in (b"GET /hello.txt HTTP/1.1\r\n", b"Host: 127.0.0.1\r\n", b"\r\n"):
        assert ok.send(piece)
        time.sleep(0.25)
    assert ok.answer() == 200


def test_idle_keep_alive_is_closed_and_the_next_headers_have_their_own_deadline(server):
    conn = Conn(server.port)
    assert conn.send(GET_HELLO) and conn.answer() == 200
    # Waiting longer than the header deadline is fine between requests...
    assert not conn.closed_within(1.5)
    assert conn.send(GET_HELLO) and conn.answer() == 200
    answered = time.monotonic()
    # ...until the idle limit.
    assert conn.closed_within(4)
    assert 2.2 < time.monotonic() - answered < 4

    # Once the next request has begun, its headers must be complete within the header deadline.
    started = Conn(server.port)
    assert started.send(GET_HELLO) and started.answer() == 200
    begun = time.monotonic()
    assert started.send(b"GET /hello.txt HTTP/1.1\r\n")
    assert started.closed_within(3)
    assert 0.8 < time.monotonic() - begun < 2


# --------------------------------------------------------------------------------------------- body

def post_head(length):
    return (b"POST /v1/user/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            b"Content-Length: " + str(length).encode() + b"\r\n\r\n")


def test_a_body_slower_than_the_minimum_rate_is_closed_a_faster_one_answered(server):
    # 40 bytes a second is far below 1 KiB/s: the connection goes once the grace is used up.
    slow = Conn(server.port)
    assert slow.send(post_head(2000))
    started = time.monotonic()
    closed = False
    while not closed and time.monotonic() - started < 5:
        closed = not slow.send(b"x" * 10) or slow.closed_within(0.25)
    assert closed
    assert 0.8 < time.monotonic() - started < 2.5

    # 16 KiB/s for longer than the grace, with a pause shorter than it, is read to the end.
    body = b"y" * (24 * 1024)
    fast = Conn(server.port)
    assert fast.send(post_head(len(body)))
    for i in range(0, len(body), 8 * 1024):
        time.sleep(0.5)
        assert fast.send(body[i:i + 8 * 1024])
    assert fast.answer() == 400  # read whole; the login handler refuses what it reads


# -------------------------------------------------------------------------------------- connections

def test_connections_past_the_cap_are_closed_unanswered_and_websockets_count(start_server, fresh_db):
    server = start_server(db=fresh_db, env={"MAX_CONNECTIONS": "2"})
    (server.workdir / "public" / "hello.txt").write_text("hello")
    token = db_session(fresh_db, db_user(fresh_db, "capped", "pw-123456", "no-such-role"))

    def served():
        conn = Conn(server.port)
        if not conn.send(GET_HELLO) or conn.outcome(2) != "data":
            conn.close()
            return None
        assert conn.answer() == 200
        return conn

    def served_soon():
        # A slot comes back once the server has seen the closed socket.
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            conn = served()
            if conn:
                return conn
            time.sleep(0.1)
        pytest.fail("no connection was served after one closed")

    first = served_soon()  # waits until the start-up probe's connection is gone
    ws = Conn(server.port)
    assert ws.send(f"GET /ws?auth={token} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\n"
                   "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n".encode())
    assert ws.answer() == 101

    # One HTTP and one WebSocket connection fill the cap: a third is closed at once, unanswered.
    extra = Conn(server.port)
    extra.send(GET_HELLO)
    assert extra.closed_within(1)
    assert time.monotonic() - extra.opened < 1
    server.wait_log("Connection limit of 2 reached")
    assert first.send(GET_HELLO) and first.answer() == 200  # the served ones go on

    # The WebSocket connection's slot comes back when it ends; then the HTTP one's.
    ws.close()
    second = served_soon()
    assert served() is None
    first.close()
    served_soon().close()
    second.close()
