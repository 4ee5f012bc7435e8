"""The local audit log: every shipped line also lands, as one JSON object per line, in the day's file
of its stream's log folder; LOG_RETENTION_DAYS removes old dated files."""

import datetime
import json
import re
import secrets
import time

import pytest

from grouptasks_common import (TOPIC, Client, add_user, collect_until, gt_env, run,  # noqa: F401
                               start_task, task_ended, write_group)
from helpers import b64, http

TIME = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d)")
TOKEN = re.compile(r"[0-9A-Za-z]{8}-[0-9A-Za-z]{4}-[0-9A-Za-z]{4}-[0-9A-Za-z]{4}-[0-9A-Za-z]{12}")
FOLDERS = {"system": "logs/system", "grouptasks": "logs/grouptasks"}


def audit_entries(workdir):
    """{type: [entry, ...]} read from every file of the two folders; each line must be a whole JSON
    object of the form the audit log writes, in the file of its own local date."""
    found = {}
    for kind, folder in FOLDERS.items():
        entries = found.setdefault(kind, [])
        for path in sorted((workdir / folder).glob("*.log")):
            raw = path.read_bytes()
            assert raw.endswith(b"\n"), path
            for line in raw.decode("utf-8").split("\n")[:-1]:
                entry = json.loads(line)
                assert list(entry) == ["time", "type", "line"], line
                assert entry["type"] == kind, line
                assert TIME.fullmatch(entry["time"]), line
                stamp = datetime.datetime.fromisoformat(entry["time"].replace("Z", "+00:00"))
                assert abs(stamp.timestamp() - datetime.datetime.now().timestamp()) < 600, line
                assert path.name == entry["time"][:10] + ".log", (path.name, line)
                entries.append(entry)
    return found


def wait_entry(workdir, kind, text, timeout=10):
    deadline = time.monotonic() + timeout
    while True:
        lines = [e["line"] for e in audit_entries(workdir)[kind]]
        if text in lines:
            return lines
        assert time.monotonic() < deadline, (kind, text, lines)
        time.sleep(0.05)


def test_login_task_start_and_failed_step_are_in_the_day_files_without_secrets(gt_env):
    env = gt_env(lambda g: write_group(g, "fails", [{"script": "import sys; print('boom'); sys.exit(2)"},
                                                    {"script": "print('never')"}]))
    server, db = env.server, env.db
    wrong = "wrong-" + secrets.token_hex(6)
    old_pw, new_pw = "old-" + secrets.token_hex(6), "new-" + secrets.token_hex(6)
    secrets_used = [server.master_password, wrong, old_pw, new_pw, env.token]

    def login(name, password):
        return http("POST", server.url + "/v1/user/auth/login", json={"Username": name, "Password": b64(password)})

    assert login("admin", wrong).status_code != 200
    answer = login("admin", server.master_password)
    assert answer.status_code == 200, answer.text
    secrets_used += TOKEN.findall(answer.text)
    admin = db.query("SELECT id FROM users WHERE username = 'admin'")[0]["id"]

    role = db.query("SELECT id FROM roles WHERE master = 1 LIMIT 1")[0]["id"]
    changer, changer_token = add_user(db, "changer", role, password=old_pw)
    secrets_used.append(changer_token)

    async def scenario():
        client = await Client.open(server, env.token, TOPIC)
        task_id = await start_task(client, "fails")
        await collect_until(client, task_ended(task_id, 4))
        profile = await Client.open(server, changer_token, "/user-profile")
        await profile.send(6, {"changes": {"oldPassword": b64(old_pw), "newPassword": b64(new_pw)}})
        assert await profile.wait_closed() == (4002, "")
        return task_id

    task_id = run(scenario())
    step_id = env.steps(task_id)[0]["id"]

    system = wait_entry(server.workdir, "system", f"User {admin} has logged in")
    wait_entry(server.workdir, "system", f"{changer} has changed his password")
    grouptasks = wait_entry(server.workdir, "grouptasks",
                            f"Step {step_id} of groupTaskId {task_id} status set to failed")
    assert any(line.startswith(f"User {env.user_id} has started group task groupTaskId {task_id} ")
               for line in grouptasks), grouptasks
    assert f"GroupTaskId {task_id} status set to failed" in grouptasks
    # The text as given to the log writer: the shipped form's "I <time> " prefix is not there.
    assert not any(line.startswith("I ") for line in system + grouptasks)

    server.stop()  # the queue is drained on the way out
    for folder in FOLDERS.values():
        for path in (server.workdir / folder).iterdir():
            text = path.read_bytes()
            for secret in secrets_used:
                for form in (secret, b64(secret)):
                    assert form.encode() not in text, (path.name, "holds a password or token")


def dated(days_ago):
    return (datetime.date.today() - datetime.timedelta(days=days_ago)).isoformat() + ".log"


@pytest.mark.parametrize("setting, removed_ages, kept_ages, error", [
    ("10", [11, 400], [10, 0], False),
    (None, [91], [90, 30], False),  # unset: 90 days
    ("0", [], [5000, 91, 1], False),
    ("ten", [91], [90], True),  # not a number: a console error and 90 days
])
def test_retention_removes_only_dated_files_past_the_limit(start_server, fresh_db, tmp_path, setting,
                                                           removed_ages, kept_ages, error):
    workdir = tmp_path / "srv"
    others = ["notes.log", dated(400) + ".gz", "2001-02-30.log", "README"]
    for folder in FOLDERS.values():
        (workdir / folder).mkdir(parents=True)
        for age in removed_ages + kept_ages:
            (workdir / folder / dated(age)).write_text('{"old":true}\n')
    for name in others:
        (workdir / FOLDERS["system"] / name).write_text("kept\n")

    env = {"LOG_RETENTION_DAYS": setting} if setting is not None else {}
    server = start_server(db=fresh_db, workdir=workdir, dotenv=env)  # no log manager configured
    server.stop()  # removal runs when the writer starts, before it takes any line

    for folder in FOLDERS.values():
        names = {p.name for p in (workdir / folder).iterdir()}
        for age in removed_ages:
            assert dated(age) not in names, (folder, age)
        for age in kept_ages:
            assert dated(age) in names, (folder, age)
    assert set(others) <= {p.name for p in (workdir / FOLDERS["system"]).iterdir()}
    messages = [line.get("message", "") for line in server.console_lines()]
    assert any(m.startswith("Invalid LOG_RETENTION_DAYS ten") for m in messages) == error, messages
    removals = [m for m in messages if m.startswith("Removed audit log file")]
    assert len(removals) == 2 * len(removed_ages), removals
