"""Small helpers for the end-to-end tests (import with `from helpers import ...`).

free_port()                     a TCP port on 127.0.0.1 that was free a moment ago
http(method, url, **kw)         requests.request with a default timeout of 10 s
raw_http(port, data, ...)       send raw bytes to 127.0.0.1:port, return the raw answer
db_user(fresh_db, ...)          insert a user with a bcrypt hash, return its id
db_session(fresh_db, ...)       insert a login session, return the raw token
db_api_key(fresh_db, ...)       insert an API key in its stored form, return (id, key)
stored_api_key(key)             the form the server stores a key in: key[:8] + ":" + SHA-256 hex
bcrypt_hash(password)           "$2b$10$..." hash of a text
TcpRelay((host, port))          a relay to host:port whose connections can be cut and refused, then restored
ENV_TEMPLATE                    the .env text the server writes on its first start
ENV_TEMPLATE_LINES              the same as a list of lines
env_template_values()           the template's settings as a dict, key -> value

db_user, db_session and db_api_key write to tables that the server creates at start-up: start a server on the
database first.
"""

import base64
import ctypes
import ctypes.util
import hashlib
import re
import secrets
import socket
import string
import threading
import time
import uuid
import warnings
from http.server import ThreadingHTTPServer

import requests

ENV_TEMPLATE_LINES = [
    "DEBUG=false",
    "COLORIZED_OUTPUT=true",
    "HOST=127.0.0.1",
    "PORT=8080",
    "",
    "# Folder paths",
    "FOLDER_GROUPTASKS_GROUPS=./groupTasks/groups/",
    "FOLDER_GROUPTASKS_RUNNINGTASKS=./groupTasks/runningTasks/",
    "",
    "FOLDER_LOGS_GROUPTASKS=./logs/grouptasks/",
    "FOLDER_LOGS_SYSTEM=./logs/system/",
    "",
    "FOLDER_PUBLIC_STATIC=./public/",
    "",
    "# Log language configurations",
    "LOG_LANGUAGE_GROUPTASKS=./grouptasks_lang_log_messages.json",
    "LOG_LANGUAGE_SYSTEM=./system_lang_log_messages.json",
    "",
    "# MariaDB",
    "MARIADB_HOSTNAME=127.0.0.1",
    "MARIADB_PORT=3306",
    "MARIADB_USERNAME=db_user",
    "MARIADB_PASSWORD=chgme_later",
    "MARIADB_DATABASE_NAME=db_database_name",
]
ENV_TEMPLATE = "\n".join(ENV_TEMPLATE_LINES)


def env_template_values():
    """The template's settings, key -> value, in its order (the base of every test server's .env)."""
    values = {}
    for line in ENV_TEMPLATE_LINES:
        if line and not line.startswith("#"):
            key, _, value = line.partition("=")
            values[key] = value
    return values


def free_port():
    """A TCP port on 127.0.0.1 that nothing listened on when asked (the usual small race applies)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def http(method, url, **kw):
    """requests.request(method, url, **kw) with timeout=10 unless given."""
    kw.setdefault("timeout", 10)
    return requests.request(method, url, **kw)


def raw_http(port, data, timeout=5, until_close=False):
    """Sends `data` (bytes) to 127.0.0.1:port and returns every byte received.

    Stops reading when the peer closes, when `timeout` seconds have passed, or (unless until_close)
    once one whole response has arrived: headers plus a Content-Length body, a chunked body ending in
    the last chunk, or a status without a body (1xx, 204, 304). A refused connection raises OSError.
    """
    deadline = time.monotonic() + timeout
    received = b""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            s.settimeout(left)
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                break
            except ConnectionResetError:
                break
            if not chunk:
                break
            received += chunk
            if not until_close and _response_complete(received):
                break
    return received


def _response_complete(buf):
    head_end = buf.find(b"\r\n\r\n")
    if head_end < 0:
        return False
    head = buf[:head_end].decode("latin-1")
    body = buf[head_end + 4:]
    status = re.match(r"HTTP/\d\.\d (\d{3})", head)
    if status and (status.group(1).startswith("1") or status.group(1) in ("204", "304")):
        return True
    length = re.search(r"(?im)^content-length:\s*(\d+)\s*$", head)
    if length:
        return len(body) >= int(length.group(1))
    if re.search(r"(?im)^transfer-encoding:.*chunked", head):
        return body.endswith(b"0\r\n\r\n")
    return False


def _load_crypt():
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            import crypt as crypt_module  # deprecated, still in Python 3.11/3.12
        return lambda password, salt: crypt_module.crypt(password, salt)
    except ImportError:
        pass
    lib = ctypes.CDLL(ctypes.util.find_library("crypt") or "libcrypt.so.1")
    lib.crypt.restype = ctypes.c_char_p
    lib.crypt.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
    return lambda password, salt: lib.crypt(password.encode(), salt.encode()).decode()


_crypt = _load_crypt()
_BCRYPT_ALPHABET = "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"


def bcrypt_hash(password, cost=10):
    """bcrypt hash ("$2b$<cost>$...") of `password`, made by the system's libcrypt."""
    salt = "".join(secrets.choice(_BCRYPT_ALPHABET) for _ in range(21)) + "."
    hashed = _crypt(password, f"$2b${cost:02d}${salt}")
    if not hashed or not hashed.startswith("$2b$"):
        raise RuntimeError("libcrypt has no bcrypt support")
    return hashed


def bcrypt_check(password, hashed):
    """True when `password` matches the bcrypt hash `hashed`."""
    return _crypt(password, hashed) == hashed


def db_user(fresh_db, username, password_plain, role_id, deactivated=False, email=None, avatar=""):
    """Inserts a user row (password stored as a bcrypt hash of cost 10) and returns its new id."""
    user_id = str(uuid.uuid4())
    fresh_db.execute(
        "INSERT INTO users (id, role_id, avatar, username, email, password, deactivated,"
        " updated_at, created_at) VALUES (%s, %s, %s, %s, %s, %s, %s, NOW(3), NOW(3))",
        (user_id, role_id, avatar, username,
         email if email is not None else f"{username}@example.test",
         bcrypt_hash(password_plain), 1 if deactivated else 0),
    )
    return user_id


_TOKEN_ALPHABET = string.ascii_letters + string.digits


def new_session_token():
    """36 letters and digits with "-" at positions 9, 14, 19 and 24 (counted from 1)."""
    chars = [secrets.choice(_TOKEN_ALPHABET) for _ in range(36)]
    for i in (8, 13, 18, 23):
        chars[i] = "-"
    return "".join(chars)


def db_session(fresh_db, user_id, token=None, expires_in=604800, user_agent="pytest"):
    """Inserts a login session for `user_id` that expires `expires_in` seconds from now (negative:
    already expired) and returns the raw token for "X-Authorization". The row's id is the SHA-256 hex
    digest of the token, as the server stores it."""
    token = token or new_session_token()
    fresh_db.execute(
        "INSERT INTO user_sessions (id, id_for_deletion, user_id, user_agent, expires_at)"
        " VALUES (%s, %s, %s, %s, DATE_ADD(NOW(3), INTERVAL %s SECOND))",
        (hashlib.sha256(token.encode()).hexdigest(), str(uuid.uuid4()), user_id, user_agent,
         int(expires_in)),
    )
    return token


def stored_api_key(key):
    """The `token` column's value for an API key: its first 8 characters, ":", the SHA-256 hex digest."""
    return key[:8] + ":" + hashlib.sha256(key.encode()).hexdigest()


def db_api_key(fresh_db, user_id, key=None, name="script", usage_count=0):
    """Inserts an API key of `user_id` as the server stores it and returns (its id, the key to send in
    "X-Api-Key")."""
    key_id, key = str(uuid.uuid4()), key or new_session_token()
    fresh_db.execute("INSERT INTO user_api_keys (id, token, user_id, name, usage_count, created_at)"
                     " VALUES (%s, %s, %s, %s, %s, NOW(3))", (key_id, stored_api_key(key), user_id, name, usage_count))
    return key_id, key


def add_role(db, name=None, sorting_order=5, permissions=(), master=False):
    """A role row with its permission rows; the display name defaults to the start of its id."""
    role_id = str(uuid.uuid4())
    db.execute("INSERT INTO roles (id, master, display_name, description, sorting_order, updated_at, created_at)"
               " VALUES (%s, %s, %s, 'd', %s, NOW(3), NOW(3))",
               (role_id, 1 if master else 0, name or role_id[:8], sorting_order))
    for permission in permissions:
        db.execute("INSERT INTO role_permissions (role_id, permission_id) VALUES (%s, %s)", (role_id, permission))
    return role_id


def b64(text):
    return base64.b64encode(text.encode()).decode()


def shipped(log_manager):
    """Every log line the fake log manager was sent, in order."""
    return [entry for request in log_manager.requests if request["json"]
            for entry in request["json"].get("Logs", [])]


def wait_shipped(log_manager, substring, count=1, timeout=10):
    """Waits until `count` shipped lines contain `substring` and returns those lines."""
    deadline = time.monotonic() + timeout
    while True:
        found = [e for e in shipped(log_manager) if substring in e]
        if len(found) >= count:
            return found
        assert time.monotonic() < deadline, (substring, shipped(log_manager))
        time.sleep(0.05)


def serve_http(handler_class):
    """Starts a threaded HTTP server on a free loopback port; returns it with its port and URL. The
    caller shuts it down with .shutdown() and .server_close()."""
    httpd = ThreadingHTTPServer(("127.0.0.1", 0), handler_class)
    httpd.daemon_threads = True
    port = httpd.server_address[1]
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    return httpd, port, f"http://127.0.0.1:{port}"


class TcpRelay:
    """A TCP relay on 127.0.0.1 between a client (the server under test) and `target` (host, port),
    for database outages. It forwards from the start (pass mode):

        cut()      closes every relayed connection and refuses new ones (nothing listens on .port)
        restore()  listens on .port again and forwards new connections (pass mode)
        close()    cut() for good

    .port is the port to point the client at; .connections is the number of connections it accepted.
    Thread-safe; use it as a context manager to close it."""

    def __init__(self, target):
        self.target = target
        self.connections = 0
        self._lock = threading.Lock()
        self._pairs = set()  # (client socket, target socket) of the live relayed connections
        self._listener = None
        self.port = free_port()
        self.restore()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def restore(self):
        with self._lock:
            if self._listener is not None:
                return
            listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            listener.bind(("127.0.0.1", self.port))
            listener.listen(64)
            self._listener = listener
        threading.Thread(target=self._accept, args=(listener,), daemon=True).start()

    def cut(self):
        with self._lock:
            listener, self._listener = self._listener, None
            pairs, self._pairs = self._pairs, set()
        if listener is not None:
            # shutdown() wakes the thread blocked in accept(); close() alone would not.
            for action in (lambda: listener.shutdown(socket.SHUT_RDWR), listener.close):
                try:
                    action()
                except OSError:
                    pass
        for pair in pairs:
            self._close(pair)

    close = cut

    @staticmethod
    def _close(pair):
        for s in pair:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()

    def _accept(self, listener):
        while True:
            try:
                client, _ = listener.accept()
            except OSError:
                return  # cut
            try:
                upstream = socket.create_connection(self.target, timeout=5)
                upstream.settimeout(None)
            except OSError:
                client.close()
                continue
            pair = (client, upstream)
            with self._lock:
                if self._listener is not listener:  # cut while connecting
                    self._close(pair)
                    return
                self._pairs.add(pair)
                self.connections += 1
            threading.Thread(target=self._pump, args=(client, upstream, pair), daemon=True).start()
            threading.Thread(target=self._pump, args=(upstream, client, pair), daemon=True).start()

    def _pump(self, source, sink, pair):
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                sink.sendall(data)
        except OSError:
            pass
        with self._lock:
            live = pair in self._pairs
            self._pairs.discard(pair)
        if live:
            self._close(pair)
