"""A WebSocket client on a plain socket, for tests that send what a library would not: single frame
headers, unfinished messages, frames after the server's close. Client frames are masked with the key
0 0 0 0, so payloads go out as they are."""

import socket
import struct
import time

CLOSE, PING, PONG = 0x8, 0x9, 0xA


def frame_header(opcode, size, fin=True):
    first = (0x80 if fin else 0) | opcode
    if size < 126:
        head = struct.pack("!BB", first, 0x80 | size)
    elif size <= 0xFFFF:
        head = struct.pack("!BBH", first, 0x80 | 126, size)
    else:
        head = struct.pack("!BBQ", first, 0x80 | 127, size)
    return head + b"\0\0\0\0"


def frame(opcode, payload, fin=True):
    if isinstance(payload, str):
        payload = payload.encode()
    return frame_header(opcode, len(payload), fin) + payload


class RawWs:
    """One upgraded connection to `/ws?auth=<auth>`; raises AssertionError when the upgrade fails."""

    def __init__(self, port, auth, timeout=10):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.sock.sendall((f"GET /ws?auth={auth} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\n"
                           "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n").encode())
        self.pending = b""
        while b"\r\n\r\n" not in self.pending:
            chunk = self.sock.recv(65536)
            assert chunk, f"connection closed during the upgrade: {self.pending!r}"
            self.pending += chunk
        head, self.pending = self.pending.split(b"\r\n\r\n", 1)
        assert head.startswith(b"HTTP/1.1 101 "), head

    def send(self, data):
        self.sock.sendall(data)

    def send_text(self, text, fin=True, opcode=0x1):
        self.sock.sendall(frame(opcode, text, fin))

    def _fill(self, deadline):
        self.sock.settimeout(max(0.01, deadline - time.monotonic()))
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError("connection closed")
        self.pending += chunk

    def _take(self, n, deadline):
        while len(self.pending) < n:
            self._fill(deadline)
        out, self.pending = self.pending[:n], self.pending[n:]
        return out

    def read_frame(self, timeout=10):
        """(opcode, payload) of the next server frame; EOFError when the connection ends first."""
        deadline = time.monotonic() + timeout
        first, second = self._take(2, deadline)
        size = second & 0x7F
        if size == 126:
            size = struct.unpack("!H", self._take(2, deadline))[0]
        elif size == 127:
            size = struct.unpack("!Q", self._take(8, deadline))[0]
        return first & 0x0F, self._take(size, deadline)

    def close_code(self, timeout=10):
        """The code of the server's close frame, skipping the messages before it."""
        deadline = time.monotonic() + timeout
        while True:
            opcode, payload = self.read_frame(max(0.01, deadline - time.monotonic()))
            if opcode == CLOSE:
                return struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else 1005

    def sync(self, timeout=10):
        """Sends a ping and waits for its pong: the server has read everything sent before it."""
        self.sock.sendall(frame(PING, b"sync"))
        deadline = time.monotonic() + timeout
        while True:
            opcode, payload = self.read_frame(max(0.01, deadline - time.monotonic()))
            if opcode == PONG and payload == b"sync":
                return
            assert opcode != CLOSE, f"closed with {payload!r} before the pong"

    def closed_by_peer(self, timeout=10):
        """True when the server ends the TCP connection (after whatever it still sends) within `timeout`."""
        deadline = time.monotonic() + timeout
        try:
            while True:
                self._fill(deadline)
                self.pending = b""
        except EOFError:
            return True
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False

    def close(self):
        self.sock.close()
