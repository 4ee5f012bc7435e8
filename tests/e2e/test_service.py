"""The server as a Linux service: the "Listening on" line, the /healthz and /readyz probes (readiness
following a MariaDB of the test's own that is stopped and started again), and the notifications that
systemd's Type=notify waits for, received on a datagram socket the test binds as NOTIFY_SOCKET."""

import pathlib
import shlex
import shutil
import signal
import socket
import subprocess
import tempfile
import time

import pytest

from helpers import free_port, http

ROOT = pathlib.Path(__file__).resolve().parents[2]


def test_probes_answer_without_a_session_and_files_cannot_hide_them(start_server, tmp_path):
    workdir = tmp_path / "server"
    (workdir / "public").mkdir(parents=True)
    for name in ("healthz", "readyz"):
        (workdir / "public" / name).write_text("a file of the public folder\n")
    (workdir / "public" / "other.txt").write_text("still served\n")
    server = start_server(workdir=workdir)
    server.wait_log(f"Listening on 127.0.0.1:{server.port}")

    health = http("GET", server.url + "/healthz")
    assert (health.status_code, health.text) == (200, "ok\n")
    assert health.headers["Content-Type"].startswith("text/plain")
    assert http("HEAD", server.url + "/healthz").status_code == 200

    ready = http("GET", server.url + "/readyz")
    assert ready.status_code == 200
    assert ready.headers["Content-Type"] == "application/json"
    assert ready.json() == {"database": "ok", "hub": "ok"}

    # Other paths answer as before: public files, and the API's own refusal without a session.
    assert http("GET", server.url + "/other.txt").text == "still served\n"
    assert http("GET", server.url + "/v1/user").status_code == 401


class PrivateMariaDb:
    """A MariaDB of this test alone (scripts/mariadb.sh on its own folder and port): stopping it leaves
    the shared test database alone."""

    def __init__(self):
        # Short: the instance's socket path must fit a sockaddr_un.
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="opsdesk-ready-"))
        self.port = free_port()

    def _script(self, *args):
        done = subprocess.run(["bash", str(ROOT / "scripts" / "mariadb.sh"), *args], capture_output=True,
                              text=True, timeout=180, stdin=subprocess.DEVNULL)
        assert done.returncode == 0, f"mariadb.sh {args[0]} failed:\n{done.stdout}{done.stderr}"
        return done.stdout

    def start(self):
        self._script("start", str(self.dir), str(self.port))

    def stop(self):
        self._script("stop", str(self.dir))

    def env(self):
        values = {}
        for line in self._script("env", str(self.dir)).splitlines():
            if line.startswith("export "):
                key, _, value = line[len("export "):].partition("=")
                values[key] = shlex.split(value)[0] if value else ""
        return values

    def remove(self):
        subprocess.run(["bash", str(ROOT / "scripts" / "mariadb.sh"), "stop", str(self.dir)],
                       capture_output=True, timeout=180, stdin=subprocess.DEVNULL)
        shutil.rmtree(self.dir, ignore_errors=True)


@pytest.fixture
def private_mariadb():
    if not shutil.which("mariadbd") and not pathlib.Path("/usr/sbin/mariadbd").exists():
        pytest.skip("mariadbd not installed")
    db = PrivateMariaDb()
    db.start()
    yield db
    db.remove()


def wait_ready(server, want_status, timeout=20):
    deadline = time.monotonic() + timeout
    while True:
        answer = http("GET", server.url + "/readyz", timeout=10)
        if answer.status_code == want_status or time.monotonic() > deadline:
            return answer
        time.sleep(0.2)


def test_readyz_follows_the_database_down_and_back(start_server, private_mariadb):
    server = start_server(db=private_mariadb)
    try:
        assert wait_ready(server, 200).json() == {"database": "ok", "hub": "ok"}

        private_mariadb.stop()
        began = time.monotonic()
        down = http("GET", server.url + "/readyz", timeout=10)
        took = time.monotonic() - began
        assert down.status_code == 503, down.text
        assert down.headers["Content-Type"] == "application/json"
        body = down.json()
        assert body["hub"] == "ok"
        assert body["database"].startswith("error: "), body
        assert "connect" in body["database"].lower() or "no answer within 2 s" in body["database"], body
        assert took < 5, f"/readyz took {took:.1f} s with the database down"
        # Liveness never asks the database.
        assert http("GET", server.url + "/healthz").status_code == 200

        private_mariadb.start()
        back = wait_ready(server, 200)
        assert (back.status_code, back.json()) == (200, {"database": "ok", "hub": "ok"})
    finally:
        server.stop()  # while its database runs, before the fixture removes it


def test_systemd_is_told_ready_once_listening_and_stopping_at_shutdown(start_server):
    folder = pathlib.Path(tempfile.mkdtemp(prefix="opsdesk-notify-"))
    path = folder / "notify"
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    try:
        listener.bind(str(path))
        listener.settimeout(60)
        server = start_server(env={"NOTIFY_SOCKET": str(path)}, wait=False)

        assert listener.recv(4096) == b"READY=1"
        # Ready means serving: the port takes requests at once.
        assert http("GET", server.url + "/healthz").status_code == 200

        server.proc.send_signal(signal.SIGTERM)
        listener.settimeout(20)
        assert listener.recv(4096) == b"STOPPING=1"
        assert server.wait_exit(30) == 0
        listener.settimeout(0.2)
        with pytest.raises(socket.timeout):
            listener.recv(4096)  # nothing else was sent
    finally:
        listener.close()
        shutil.rmtree(folder, ignore_errors=True)
