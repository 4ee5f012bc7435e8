"""A fake of the inventory service (Storix REST API) on 127.0.0.1, for the end-to-end tests.

    inv = FakeInventory()          listens on a free port until inv.close()
    inv.url                        "http://127.0.0.1:PORT" (what STORIX_API_BASE is set to)
    inv.token                      the only token it accepts ("Authorization: Token <token>")
    inv.env()                      {"STORIX_API_BASE": inv.url, "STORIX_API_TOKEN": inv.token}
    inv.items[stock_id]            a stock item (dict) served at /api/stock/<id>/; others give 404
    inv.files[path]                bytes served at that path (for example "/media/part/1.png")
    inv.stock[location]            a list of stock entries served at /api/stock/?...&location=<id>&...
    inv.answer(status, body, delay=0)
                                   answer every later request this way (body: bytes, text or a JSON
                                   value), after `delay` seconds; inv.answer(None) goes back to normal
    inv.never_answer()             read every later request and answer nothing until inv.answer(None)
                                   (then those requests are served normally) or close()
    inv.huge_answer(size)          answer every later request 200 with `size` bytes, sent in pieces
                                   as the client reads them (nothing that size is held in memory)
    inv.requests                   every request: {"method", "target" (path and query as sent),
                                   "path", "query" (dict of lists), "headers"}

A wrong or missing token gets 401 with a JSON body, as the real service answers. unreachable_url()
gives an address on which nothing listens.

The `inventory` fixture yields a running FakeInventory and closes it afterwards.
"""

import json
import threading
import time
from http.server import BaseHTTPRequestHandler
from urllib.parse import parse_qs, urlsplit

import pytest

from helpers import free_port, serve_http


def unreachable_url():
    """An http address on 127.0.0.1 where nothing listens (a port that was free a moment ago)."""
    return f"http://127.0.0.1:{free_port()}"


def _as_bytes(body):
    if body is None:
        return b""
    if isinstance(body, bytes):
        return body
    if isinstance(body, str):
        return body.encode()
    return json.dumps(body).encode()


class FakeInventory:
    def __init__(self, token="storix-test-token-1234"):
        self.token = token
        self.items, self.files, self.stock = {}, {}, {}
        self.requests = []
        self._override = None
        self._hang = None  # a threading.Event while requests are held unanswered
        self._lock = threading.Lock()
        owner = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                try:
                    self._serve()
                except (BrokenPipeError, ConnectionResetError):
                    pass  # the client gave up (time limit)

            def _serve(self):
                parts = urlsplit(self.path)
                with owner._lock:
                    owner.requests.append({"method": self.command, "target": self.path, "path": parts.path,
                                           "query": parse_qs(parts.query, keep_blank_values=True),
                                           "headers": dict(self.headers.items())})
                    override, hang = owner._override, owner._hang
                if hang is not None:
                    hang.wait()
                    with owner._lock:
                        override = owner._override
                if override is not None and override[0] == "huge":
                    return self._send_huge(override[1])
                if override is not None:
                    status, body, delay = override
                    if delay:
                        time.sleep(delay)
                    return self._send(status, body)
                if self.headers.get("Authorization") != f"Token {owner.token}":
                    return self._send(401, {"detail": "Invalid token."})
                if parts.path == "/api/stock/":
                    location = parse_qs(parts.query).get("location", [""])[0]
                    results = owner.stock.get(location, [])
                    return self._send(200, {"count": len(results), "next": None, "previous": None,
                                            "results": results})
                if parts.path.startswith("/api/stock/") and parts.path.endswith("/"):
                    item = owner.items.get(parts.path[len("/api/stock/"):-1])
                    if item is None:
                        return self._send(404, {"detail": "Not found."})
                    return self._send(200, item)
                if parts.path in owner.files:
                    return self._send(200, owner.files[parts.path], "image/png")
                return self._send(404, {"detail": "Not found."})

            def _send(self, status, body, content_type="application/json"):
                payload = _as_bytes(body)
                self.send_response(status)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(payload)))
                self.end_headers()
                self.wfile.write(payload)

            def _send_huge(self, size):
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(size))
                self.end_headers()
                piece = b"x" * 65536
                left = size
                while left > 0:
                    n = min(left, len(piece))
                    self.wfile.write(piece[:n])
                    left -= n

            def log_message(self, *args):
                pass

        self._httpd, self.port, self.url = serve_http(Handler)

    def env(self):
        return {"STORIX_API_BASE": self.url, "STORIX_API_TOKEN": self.token}

    def answer(self, status, body=b"", delay=0):
        """Answer every later request with `status` and `body` after `delay` s; None restores (and
        lets requests held by never_answer go on)."""
        with self._lock:
            self._override = None if status is None else (status, body, delay)
            hang, self._hang = self._hang, None
        if hang is not None:
            hang.set()

    def never_answer(self):
        """Hold every later request unanswered until answer(None) or close()."""
        with self._lock:
            if self._hang is None:
                self._hang = threading.Event()

    def huge_answer(self, size):
        """Answer every later request 200 with `size` bytes, streamed."""
        with self._lock:
            self._override = ("huge", size)

    def requests_to(self, path):
        with self._lock:
            return [r for r in self.requests if r["path"] == path]

    def close(self):
        self.answer(None)
        self._httpd.shutdown()
        self._httpd.server_close()


@pytest.fixture
def inventory():
    inv = FakeInventory()
    yield inv
    inv.close()
