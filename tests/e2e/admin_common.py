"""Shared pieces of the administration and notification end-to-end tests: a server with roles and
users made directly in the database, and WebSocket helpers."""

import asyncio
import json
import time
import uuid

import pytest
import websockets

from helpers import add_role, db_session, db_user, shipped, wait_shipped  # noqa: F401  (the admin tests import them from here)


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, 90))


def add_user(db, name, role_id, password="secret-pw", email=None):
    user_id = db_user(db, name, password, role_id, email=email)
    return user_id, db_session(db, user_id)


class Client:
    """One page of the web client: a socket on a topic, collecting every message it receives."""

    def __init__(self, ws):
        self.ws = ws
        self.inbox = []
        self.closed = None  # (code, reason) once the server closed it

    @classmethod
    async def open(cls, server, token, topic=None):
        ws = await websockets.connect(f"{server.ws_url}?auth={token}", compression=None, max_size=None,
                                      open_timeout=10, close_timeout=2, ping_interval=None)
        client = cls(ws)
        if topic is not None:
            await client.send(23, {"topic": topic})
        await client.wait(2)
        if topic is not None:
            await barrier(client)  # the subscription is in place before the test goes on
        return client

    async def send(self, cmd, body=None):
        message = {"Cmd": cmd}
        if body is not None:
            message["Body"] = body
        await self.ws.send(json.dumps(message))

    async def _pump(self, timeout):
        try:
            raw = await asyncio.wait_for(self.ws.recv(), timeout)
        except asyncio.TimeoutError:
            return False
        except websockets.ConnectionClosed as closed:
            self.closed = (closed.rcvd.code if closed.rcvd else None, closed.rcvd.reason if closed.rcvd else None)
            return False
        self.inbox.append(json.loads(raw))
        return True

    async def wait(self, cmd, match=None, timeout=5):
        """Takes the first collected message with that Cmd (and match(body)) from the inbox."""
        deadline = time.monotonic() + timeout
        while True:
            for i, message in enumerate(self.inbox):
                if message["Cmd"] == cmd and (match is None or match(message["Body"])):
                    return self.inbox.pop(i)["Body"]
            left = deadline - time.monotonic()
            if left <= 0 or self.closed:
                raise AssertionError(f"no message {cmd} within {timeout}s; inbox {self.inbox}, closed {self.closed}")
            await self._pump(left)

    async def drain(self, seconds=0.4):
        """Collects for `seconds` and returns what arrived, leaving out presence (2, 9, 39) and barrier
        answers (43)."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline and not self.closed:
            await self._pump(deadline - time.monotonic())
        got = [m for m in self.inbox if m["Cmd"] not in (2, 9, 39, 43)]
        self.inbox = []
        return got

    async def wait_closed(self, timeout=5):
        deadline = time.monotonic() + timeout
        while not self.closed and time.monotonic() < deadline:
            await self._pump(deadline - time.monotonic())
        return self.closed

    async def close(self):
        await self.ws.close()


async def barrier(client):
    """Returns once the hub has handled everything `client` sent before: the hub takes one event at a
    time, so the answer (43) to deleting an unknown notification id comes after all of them."""
    marker = str(uuid.uuid4())
    await client.send(25, {"notificationId": marker})
    await client.wait(43, lambda body: body == marker)


def console(server, substring):
    return [line["message"] for line in server.console_lines() if substring in line.get("message", "")]


@pytest.fixture
def admin_env(start_server, fresh_db, log_manager):
    server = start_server(db=fresh_db, log_manager=log_manager)
    return server, fresh_db, log_manager
