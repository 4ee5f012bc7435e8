"""Start-up: the .env template, configuration sources, server folders, container mode, listen errors."""

import json
import socket
import stat
import time

import pytest

from helpers import ENV_TEMPLATE, free_port, http

CONFIG_KEYS = [
    "DEBUG", "COLORIZED_OUTPUT", "HOST", "PORT", "LOG_MANAGER_SERVER_URL", "FOLDER_GROUPTASKS_GROUPS",
    "FOLDER_GROUPTASKS_RUNNINGTASKS", "FOLDER_LOGS_GROUPTASKS", "FOLDER_LOGS_SYSTEM",
    "FOLDER_PUBLIC_STATIC", "MARIADB_HOSTNAME", "MARIADB_PORT", "MARIADB_USERNAME", "MARIADB_PASSWORD",
    "MARIADB_DATABASE_NAME", "STORIX_API_BASE", "STORIX_API_TOKEN", "MASTER_ACCOUNT_PASSWORD",
    "MASTER_ACCOUNT_EMAIL", "METRICS_TOKEN", "DOCKER",
]

TEMPLATE_FOLDERS = [
    "./groupTasks/groups/", "./groupTasks/runningTasks/", "./logs/grouptasks/", "./logs/system/",
    "./public/avatars/", "./public/grouptasks/", "./public/sounds/", "./public/equipmentdocumentation/",
]

REQUIREMENTS = (
    "# HERE YOU CAN DEFINE GLOBAL REQUIREMENTS\n"
    "# WHICH WILL BE INSTALLED ON THE SAME WAY AS THE GROUP TASKS REQUIREMENTS,\n"
    "# BUT YOU DON'T HAVE TO DEFINE THEM IN EVERY GROUP TASK\n"
)


def clean_env(**overrides):
    """A process environment without any configuration key, plus `overrides`."""
    env = {key: None for key in CONFIG_KEYS}
    env.update(overrides)
    return env


def unreachable_db():
    """MARIADB_* settings that fail at once: the process stops after its preparation (status 2)."""
    return {"MARIADB_HOSTNAME": "127.0.0.1", "MARIADB_PORT": str(free_port()),
            "MARIADB_USERNAME": "nobody", "MARIADB_PASSWORD": "x", "MARIADB_DATABASE_NAME": "none"}


def messages(server, since=0):
    """Console messages of `server`, skipping the first `since` characters of its (shared) stderr log.
    Plain lines (the database's fatal error text) are left out."""
    found = []
    for line in server.stderr()[since:].splitlines():
        if line.startswith("{"):
            found.append(json.loads(line)["message"])
    return found


def test_first_start_writes_the_template_and_exits_1(start_server, tmp_path):
    workdir = tmp_path / "fresh"
    server = start_server(write_env=False, wait=False, workdir=workdir, env=clean_env())

    assert server.wait_exit(30) == 1
    env_file = workdir / ".env"
    assert env_file.read_bytes() == ENV_TEMPLATE.encode()
    assert len(env_file.read_bytes()) == 579
    assert stat.S_IMODE(env_file.stat().st_mode) == 0o644
    assert server.stdout() == ("Server is starting...\n"
                               "Config .env was created. Please configure and start the server again.\n")
    # Nothing was prepared: the process stopped before loading any configuration.
    assert sorted(p.name for p in workdir.iterdir()) == [".env", "stderr.log", "stdout.log"]


def test_template_that_cannot_be_written_aborts_with_status_2(start_server, tmp_path):
    workdir = tmp_path / "srv"
    workdir.mkdir()
    (workdir / ".env").symlink_to(workdir / "missing-dir" / "env")  # looks absent, cannot be created

    server = start_server(write_env=False, wait=False, workdir=workdir, env=clean_env())
    assert server.wait_exit(30) == 2
    assert server.stderr().startswith("Failed to create .env file, err: open .env: ")
    assert "Config .env was created" not in server.stdout()
    assert not (workdir / "missing-dir").exists()


def test_second_start_creates_the_folders_and_requirements_once(start_server, tmp_path):
    workdir = tmp_path / "srv"
    first = start_server(write_env=False, wait=False, workdir=workdir, env=clean_env())
    assert first.wait_exit(30) == 1
    stdout_before = len(first.stdout())

    # The template's own settings, but JSON console lines and a database that is not there.
    env = clean_env(COLORIZED_OUTPUT="false", **unreachable_db())
    second = start_server(write_env=False, wait=False, workdir=workdir, env=env)
    assert second.wait_exit(30) == 2

    assert second.stdout()[stdout_before:].startswith("Server is starting...\nLoad env from file\n")
    created = [m for m in messages(second) if m.startswith("Created ")]
    assert created == [f"Created server directory: {f}" for f in TEMPLATE_FOLDERS] + [
        "Created global requirements.txt file"]
    for folder in TEMPLATE_FOLDERS:
        assert (workdir / folder).is_dir(), folder
    requirements = workdir / "groupTasks/groups/requirements.txt"
    assert requirements.read_text() == REQUIREMENTS
    assert len(requirements.read_bytes()) == 173
    assert (workdir / ".env").read_bytes() == ENV_TEMPLATE.encode()

    requirements.write_text("requests\n")
    stderr_before = len(second.stderr())
    third = start_server(write_env=False, wait=False, workdir=workdir, env=env)
    assert third.wait_exit(30) == 2
    assert not [m for m in messages(third, since=stderr_before) if m.startswith("Created ")]
    assert requirements.read_text() == "requests\n"


def test_present_env_is_kept_and_the_environment_wins(start_server, tmp_path):
    workdir = tmp_path / "srv"
    workdir.mkdir()
    dotenv = ("# partial configuration\r\n"
              "export FOLDER_PUBLIC_STATIC=./from_file/\r\n"
              "FOLDER_LOGS_SYSTEM='./logs_from_file/'\r\n"
              "COLORIZED_OUTPUT=false\n"
              "garbage line without equals\n")
    (workdir / ".env").write_bytes(dotenv.encode())

    server = start_server(write_env=False, wait=False, workdir=workdir,
                          env=clean_env(FOLDER_PUBLIC_STATIC="./from_env/", **unreachable_db()))
    assert server.wait_exit(30) == 2

    assert (workdir / ".env").read_bytes() == dotenv.encode()
    assert (workdir / "from_env/avatars").is_dir()
    assert not (workdir / "from_file").exists()
    assert (workdir / "logs_from_file").is_dir()
    # Keys set nowhere read as empty: the three missing folder settings name no folder at all.
    assert messages(server).count("Failed to create server directory: mkdir : no such file or directory") == 3


def test_container_mode_reads_only_the_environment_and_copies_swagger(start_server, tmp_path):
    workdir = tmp_path / "srv"
    (workdir / "swagger").mkdir(parents=True)
    (workdir / "swagger/index.html").write_text("<html>docs</html>")
    (workdir / "swagger/.hidden").write_text("h")
    (workdir / ".env").write_text("FOLDER_PUBLIC_STATIC=./wrong/\n")
    env = clean_env(DOCKER="false", COLORIZED_OUTPUT="false", DEBUG="true",
                    FOLDER_PUBLIC_STATIC="./public/", FOLDER_GROUPTASKS_GROUPS="./groups/",
                    **unreachable_db())

    server = start_server(write_env=False, wait=False, workdir=workdir, env=env)
    assert server.wait_exit(40) == 2

    assert server.stdout().startswith(
        "Server is starting...\nLoad env from system\nWaiting for mariadb docker\n")
    assert (workdir / ".env").read_text() == "FOLDER_PUBLIC_STATIC=./wrong/\n"
    assert not (workdir / "wrong").exists()
    assert (workdir / "public/swagger/index.html").read_text() == "<html>docs</html>"
    assert (workdir / "public/swagger/.hidden").read_text() == "h"
    assert "Copied swagger folder to ./public/swagger/" in messages(server)


def test_listen_failure_is_reported_and_exits_1(start_server, fresh_db):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        server = start_server(db=fresh_db, wait=False, dotenv={"PORT": str(port)})
        assert server.wait_exit(60) == 1

    line = server.wait_log(f"Failed to listen on 127.0.0.1:{port}: ")
    assert line["level"] == "error"
    assert len(line["message"]) > len(f"Failed to listen on 127.0.0.1:{port}: ")


@pytest.mark.parametrize("value,debug", [("true", True), ("True", False), ("1", False)])
def test_only_exact_true_turns_debug_on(start_server, fresh_db, value, debug):
    # Debug mode writes a request log line on standard output after each request.
    server = start_server(db=fresh_db, dotenv={"DEBUG": value})
    http("GET", server.url + "/no-such-file.txt")

    def request_log_lines():
        return [l for l in server.stdout().splitlines() if "/no-such-file.txt" in l]

    if debug:
        deadline = time.monotonic() + 5
        while not request_log_lines() and time.monotonic() < deadline:
            time.sleep(0.05)
        assert request_log_lines(), server.output()
        assert request_log_lines()[0].endswith("/no-such-file.txt\u200b")
    else:
        server.stop()
        assert not request_log_lines()
        assert not [l for l in server.console_lines() if l.get("level") == "debug"]
