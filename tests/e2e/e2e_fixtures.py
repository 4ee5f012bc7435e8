"""Fixtures of the end-to-end tests: the real server binary, a real MariaDB, fake outside services.

Imported by tests/e2e/conftest.py and tests/browser/conftest.py (which adds its own on top); a conftest
that uses them imports the fixtures and hooks by name (see __all__).

Environment (scripts/test.sh sets all of it; without the four DB keys every e2e test is skipped):
    OPSDESK_BIN                  the built opsdesk-server
    OPSDESK_TEST_DB_HOST, OPSDESK_TEST_DB_PORT, OPSDESK_TEST_DB_USER, OPSDESK_TEST_DB_PASSWORD
                                 a MariaDB account that may create and drop databases named "opsdesk..."
    OPSDESK_MARIADB_CTL          a command line; "<it> stop" and "<it> start" stop and start that MariaDB
    OPSDESK_TEST_TIMEOUT         seconds one test (setup, call, teardown) may take; then it fails
                                 (default 300)

Fixtures:
    test_db_server (session)  .host .port .user .password, .connect(database=None) -> pymysql connection
    fresh_db       a new database for this test, dropped afterwards:
                   .name, .server, .connect() (autocommit, tuple rows),
                   .query(sql, args=None) -> list of dict rows, .execute(sql, args=None) -> affected rows,
                   .env() -> the MARIADB_* settings that point at it
    log_manager    a fake log manager on 127.0.0.1 recording every request:
                   .url ("http://127.0.0.1:PORT"), .port, .requests (list of dicts: method, path, headers,
                   body (bytes), json (parsed body or None)), .wait_for(n, timeout=5) -> requests once
                   there are at least n, .set_response(status, body, delay=0) (default 200 "ok")
    start_server   factory start_server(db=None, env=None, workdir=None, write_env=True, wait=True,
                   extra_args=None, log_manager=None, dotenv=None, start_timeout=60) -> Server
                     db          fresh_db-like object; None uses this test's fresh_db (only when the
                                 .env is written)
                     env         overrides of the process environment; a value None removes the key
                                 from the environment and from the written .env
                     workdir     the server's working folder (default: a new folder under tmp_path)
                     write_env   write workdir/.env: the template keys, HOST=127.0.0.1, PORT=<free port>,
                                 COLORIZED_OUTPUT=false, DEBUG=false, the database settings,
                                 MASTER_ACCOUNT_PASSWORD=<random> and, with log_manager=obj,
                                 LOG_MANAGER_SERVER_URL=obj.url
                     dotenv      overrides of the written .env only (None removes a line)
                     wait        wait until the port accepts; fails with the output if the process ends
                   start_server.default_env(db=None, log_manager=None) -> the dict that would be written
    Server         .url, .ws_url ("ws://127.0.0.1:PORT/ws"), .port, .workdir (pathlib.Path), .proc,
                   .master_password (None when not in the .env), .env_values (the written .env as dict),
                   .stdout() / .stderr() (text so far; captured in workdir/stdout.log, stderr.log),
                   .console_lines() (stderr lines that parse as JSON objects),
                   .wait_log(substring, timeout=5) -> the first console line (dict) whose text contains
                   substring, .wait_port(timeout), .stop() -> returncode, .wait_exit(timeout=10) ->
                   returncode
    mariadb_ctl    .stop() and .start() of the test MariaDB (skipped without OPSDESK_MARIADB_CTL); it
                   is started again after the test in any case

The server process gets os.environ without OPSDESK_* and without every key that the written .env
holds (so the .env applies), plus `env`. At teardown every server still running gets SIGTERM, then
SIGKILL; the test fails if a server's stderr holds a sanitizer report or if it died of a signal that
the fixture did not send.
"""

import ctypes
import faulthandler
import json
import os
import pathlib
import re
import secrets
import shlex
import signal
import socket
import subprocess
import sys
import threading
import time
import uuid
from http.server import BaseHTTPRequestHandler

import pymysql
import pytest

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from helpers import env_template_values, free_port, serve_http  # noqa: E402

TEST_TIMEOUT = float(os.environ.get("OPSDESK_TEST_TIMEOUT", "300"))

# What a conftest imports: the hooks (a test that hangs fails; without a test MariaDB every test is
# skipped) and the fixtures.
HOOKS = ["pytest_collection_modifyitems", "pytest_runtest_protocol"]
FIXTURES = ["test_db_server", "fresh_db", "mariadb_ctl", "log_manager", "_servers", "start_server"]
__all__ = HOOKS + FIXTURES


_DB_KEYS = ["OPSDESK_TEST_DB_HOST", "OPSDESK_TEST_DB_PORT", "OPSDESK_TEST_DB_USER",
            "OPSDESK_TEST_DB_PASSWORD"]


def pytest_collection_modifyitems(config, items):
    missing = [k for k in _DB_KEYS if k not in os.environ]
    if missing:
        skip = pytest.mark.skip(reason=f"{', '.join(missing)} not set: run scripts/test.sh, or "
                                "eval \"$(scripts/mariadb.sh test-env .data/test)\" after starting it")
        for item in items:
            item.add_marker(skip)


def _on_test_timeout(signum, frame):
    pytest.fail(f"test took longer than {TEST_TIMEOUT:g}s (OPSDESK_TEST_TIMEOUT)")


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_protocol(item, nextitem):
    # A hung test fails (SIGALRM interrupts blocking calls in the main thread) instead of holding CI
    # until its limit; if even that does not end it, the whole run stops with every thread's stack.
    previous = signal.signal(signal.SIGALRM, _on_test_timeout)
    signal.setitimer(signal.ITIMER_REAL, TEST_TIMEOUT)
    faulthandler.dump_traceback_later(TEST_TIMEOUT + 60, exit=True)
    try:
        yield
    finally:
        faulthandler.cancel_dump_traceback_later()
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


# ---------------------------------------------------------------------------------------------- DB

class DbServer:
    def __init__(self, host, port, user, password):
        self.host, self.port, self.user, self.password = host, int(port), user, password

    def connect(self, database=None, **kw):
        kw.setdefault("autocommit", True)
        kw.setdefault("charset", "utf8mb4")
        kw.setdefault("connect_timeout", 10)
        return pymysql.connect(host=self.host, port=self.port, user=self.user,
                               password=self.password, database=database, **kw)


@pytest.fixture(scope="session")
def test_db_server():
    missing = [k for k in _DB_KEYS if k not in os.environ]
    if missing:
        pytest.skip(f"{', '.join(missing)} not set: run scripts/test.sh")
    server = DbServer(*(os.environ[k] for k in _DB_KEYS))
    try:
        server.connect().close()
    except pymysql.MySQLError as e:
        pytest.fail(f"cannot reach the test MariaDB at {server.host}:{server.port}: {e}")
    return server


class FreshDb:
    def __init__(self, server, name):
        self.server, self.name = server, name

    def connect(self, **kw):
        return self.server.connect(self.name, **kw)

    def query(self, sql, args=None):
        with self.connect(cursorclass=pymysql.cursors.DictCursor) as conn, conn.cursor() as cur:
            cur.execute(sql, args)
            return list(cur.fetchall())

    def execute(self, sql, args=None):
        with self.connect() as conn, conn.cursor() as cur:
            return cur.execute(sql, args)

    def env(self):
        return {"MARIADB_HOSTNAME": self.server.host, "MARIADB_PORT": str(self.server.port),
                "MARIADB_USERNAME": self.server.user, "MARIADB_PASSWORD": self.server.password,
                "MARIADB_DATABASE_NAME": self.name}


@pytest.fixture
def fresh_db(test_db_server, _servers):
    name = "opsdesk_t_" + uuid.uuid4().hex[:16]
    with test_db_server.connect() as conn, conn.cursor() as cur:
        cur.execute(f"CREATE DATABASE `{name}` CHARACTER SET utf8mb4")
    yield FreshDb(test_db_server, name)
    _servers.stop_all()  # a server must not outlive its database
    _MariaDbCtl.ensure_running()
    with test_db_server.connect() as conn, conn.cursor() as cur:
        cur.execute(f"DROP DATABASE IF EXISTS `{name}`")


class _MariaDbCtl:
    stopped = False

    def __init__(self, command):
        self.command = shlex.split(command)

    def _run(self, action):
        done = subprocess.run(self.command + [action], stdin=subprocess.DEVNULL, capture_output=True,
                              text=True, timeout=120)
        if done.returncode != 0:
            pytest.fail(f"{action} of the test MariaDB failed ({done.returncode}):\n"
                        f"{done.stdout}{done.stderr}")

    def stop(self):
        _MariaDbCtl.stopped = True
        self._run("stop")

    def start(self):
        self._run("start")
        _MariaDbCtl.stopped = False

    @classmethod
    def ensure_running(cls):
        if cls.stopped and os.environ.get("OPSDESK_MARIADB_CTL"):
            cls(os.environ["OPSDESK_MARIADB_CTL"]).start()


@pytest.fixture
def mariadb_ctl():
    command = os.environ.get("OPSDESK_MARIADB_CTL")
    if not command:
        pytest.skip("OPSDESK_MARIADB_CTL not set: run scripts/test.sh")
    yield _MariaDbCtl(command)
    _MariaDbCtl.ensure_running()


# ------------------------------------------------------------------------------------- log manager

class LogManager:
    def __init__(self):
        self.requests = []
        self._cond = threading.Condition()
        self._response = (200, b"ok", 0.0)
        owner = self

        class Handler(BaseHTTPRequestHandler):
            def _handle(self):
                body = self._read_body()
                try:
                    parsed = json.loads(body) if body else None
                except ValueError:
                    parsed = None
                record = {"method": self.command, "path": self.path,
                          "headers": dict(self.headers.items()), "body": body, "json": parsed}
                with owner._cond:
                    owner.requests.append(record)
                    status, payload, delay = owner._response
                    owner._cond.notify_all()
                if delay:
                    time.sleep(delay)
                self.send_response(status)
                self.send_header("Content-Type", "text/plain")
                self.send_header("Content-Length", str(len(payload)))
                self.send_header("Connection", "close")
                self.end_headers()
                if self.command != "HEAD":
                    self.wfile.write(payload)

            def _read_body(self):
                if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
                    body = b""
                    while True:
                        size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                        if size == 0:
                            while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                                pass
                            return body
                        body += self.rfile.read(size)
                        self.rfile.readline()
                length = int(self.headers.get("Content-Length") or 0)
                return self.rfile.read(length) if length else b""

            do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = do_OPTIONS = _handle

            def log_message(self, *args):
                pass

        self._httpd, self.port, self.url = serve_http(Handler)

    def set_response(self, status, body="ok", delay=0):
        """Answer later requests with `status` and `body` (text or bytes), after `delay` seconds."""
        with self._cond:
            self._response = (status, body.encode() if isinstance(body, str) else body, delay)

    def wait_for(self, n, timeout=5):
        """Waits until at least n requests have arrived and returns (a copy of) all of them."""
        with self._cond:
            if not self._cond.wait_for(lambda: len(self.requests) >= n, timeout):
                raise AssertionError(f"log manager got {len(self.requests)} of {n} requests "
                                     f"within {timeout}s: {self.requests}")
            return list(self.requests)

    def close(self):
        self._httpd.shutdown()
        self._httpd.server_close()


@pytest.fixture
def log_manager():
    manager = LogManager()
    yield manager
    manager.close()


# ------------------------------------------------------------------------------------------ server

_SANITIZER_REPORT = re.compile(r"ERROR: (Address|Leak|Thread|Memory)Sanitizer|:\d+(:\d+)?: runtime error: ")


_libc = ctypes.CDLL(None)


def _set_parent_death_signal():
    # A test run that is aborted (timeout, Ctrl-C) must not leave servers behind. The signal comes
    # when the thread that started the server ends, so only servers started by the main thread get it.
    _libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


class Server:
    def __init__(self, proc, workdir, port, env_values, master_password, stdout_path, stderr_path):
        self.proc, self.workdir, self.port = proc, workdir, port
        self.env_values, self.master_password = env_values, master_password
        self.url = f"http://127.0.0.1:{port}"
        self.ws_url = f"ws://127.0.0.1:{port}/ws"
        self._stdout_path, self._stderr_path = stdout_path, stderr_path
        self._signalled = False

    def stdout(self):
        return self._stdout_path.read_text(errors="replace")

    def stderr(self):
        return self._stderr_path.read_text(errors="replace")

    def console_lines(self):
        lines = []
        for line in self.stderr().splitlines():
            try:
                value = json.loads(line)
            except ValueError:
                continue
            if isinstance(value, dict):
                lines.append(value)
        return lines

    def output(self):
        return f"--- stdout ---\n{self.stdout()}\n--- stderr ---\n{self.stderr()}"

    def wait_log(self, substring, timeout=5):
        """Waits for a console line whose raw text or one of whose values contains substring."""
        deadline = time.monotonic() + timeout
        while True:
            ended = self.proc.poll() is not None
            for line in self.console_lines():
                if substring in json.dumps(line, ensure_ascii=False) or any(
                        substring in str(v) for v in line.values()):
                    return line
            if ended or time.monotonic() > deadline:
                state = f"server ended ({self.proc.returncode})" if ended else f"{timeout}s passed"
                raise AssertionError(f"no console line contains {substring!r} ({state})\n"
                                     f"{self.output()}")
            time.sleep(0.02)

    def wait_port(self, timeout=60):
        """Waits until the port accepts a TCP connection; fails with the output if the process ends."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                pass
            if self.proc.poll() is not None:
                pytest.fail(f"server ended with {self.proc.returncode} before listening on "
                            f"{self.port}\n{self.output()}")
            if time.monotonic() > deadline:
                pytest.fail(f"server did not listen on {self.port} within {timeout}s\n{self.output()}")
            time.sleep(0.02)

    def wait_exit(self, timeout=10):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"server still runs after {timeout}s\n{self.output()}") from None

    def stop(self):
        if self.proc.poll() is None:
            self._signalled = True
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(10)
        try:  # children such as step scripts
            os.killpg(self.proc.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass
        return self.proc.returncode

    def problems(self):
        found = []
        report = _SANITIZER_REPORT.search(self.stderr())
        if report:
            found.append("sanitizer report on stderr")
        rc = self.proc.returncode
        if rc is not None and rc < 0 and not self._signalled:
            found.append(f"died of signal {-rc}")
        return found


class _Servers:
    def __init__(self):
        self.all = []

    def stop_all(self):
        for server in self.all:
            server.stop()


@pytest.fixture
def _servers():
    servers = _Servers()
    yield servers
    servers.stop_all()
    failures = [f"server in {s.workdir}: {', '.join(p)}\n{s.output()}"
                for s in servers.all for p in [s.problems()] if p]
    if failures:
        pytest.fail("\n\n".join(failures), pytrace=False)


def _default_env(db, port, log_manager, master_password):
    values = env_template_values()
    values.update(HOST="127.0.0.1", PORT=str(port), COLORIZED_OUTPUT="false", DEBUG="false",
                  MASTER_ACCOUNT_PASSWORD=master_password)
    if db is not None:
        values.update(db.env())
    if log_manager is not None:
        values["LOG_MANAGER_SERVER_URL"] = log_manager.url
    return values


class _StartServer:
    def __init__(self, request, tmp_path, servers):
        self._request, self._tmp_path, self._servers = request, tmp_path, servers

    def _db(self, db):
        return db if db is not None else self._request.getfixturevalue("fresh_db")

    def default_env(self, db=None, log_manager=None, port=None, master_password=None):
        return _default_env(self._db(db), port or free_port(), log_manager,
                            master_password or secrets.token_urlsafe(12))

    def __call__(self, db=None, env=None, workdir=None, write_env=True, wait=True, extra_args=None,
                 log_manager=None, dotenv=None, start_timeout=60):
        binary = os.environ.get("OPSDESK_BIN")
        if not binary:
            pytest.skip("OPSDESK_BIN not set: run scripts/test.sh")
        env = dict(env or {})
        if workdir is None:
            workdir = self._tmp_path / f"server{len(self._servers.all) + 1}"
        workdir = pathlib.Path(workdir)
        workdir.mkdir(parents=True, exist_ok=True)

        port = free_port()
        values = {}
        if write_env:
            values = self.default_env(db=db, log_manager=log_manager, port=port)
            for key, value in {**env, **(dotenv or {})}.items():
                if value is None:
                    values.pop(key, None)
            values.update({k: v for k, v in (dotenv or {}).items() if v is not None})
            (workdir / ".env").write_text("".join(f"{k}={v}\n" for k, v in values.items()))

        proc_env = {k: v for k, v in os.environ.items()
                    if not k.startswith("OPSDESK_") and k not in values}
        for key, value in env.items():
            if value is None:
                proc_env.pop(key, None)
            else:
                proc_env[key] = value
        effective_port = proc_env.get("PORT", values.get("PORT", ""))
        if effective_port.isdigit():
            port = int(effective_port)

        preexec = (_set_parent_death_signal
                   if threading.current_thread() is threading.main_thread() else None)
        stdout_path, stderr_path = workdir / "stdout.log", workdir / "stderr.log"
        with open(stdout_path, "ab") as out, open(stderr_path, "ab") as err:
            proc = subprocess.Popen([binary, *(extra_args or [])], cwd=workdir, env=proc_env,
                                    stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                    start_new_session=True, preexec_fn=preexec)
        server = Server(proc, workdir, port, values, values.get("MASTER_ACCOUNT_PASSWORD"),
                        stdout_path, stderr_path)
        self._servers.all.append(server)
        if wait:
            server.wait_port(start_timeout)
        return server


@pytest.fixture
def start_server(request, tmp_path, _servers):
    return _StartServer(request, tmp_path, _servers)
