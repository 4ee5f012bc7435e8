"""The task page (#/tasks/<category>/<id>) in a real browser against the real server: the example task
from its waiting step to its report file with a second user watching the first one type, live output
of a running step, cancelling from the page, and what a user without the category's "new_task" right
sees and may do."""

import json
import shutil
import textwrap
import time

import pytest
from selenium.webdriver.common.by import By

from conftest import ROOT
from helpers import db_api_key, http

CATEGORY = "Examples"
VIEW = "group_tasks.overview.examples.view"


def write_group(groups_dir, group_id, name, *scripts, steps=None):
    """A group of the Examples category whose step n runs scripts[n-1]; `steps` gives more keys of each
    step's definition."""
    folder = groups_dir / group_id
    folder.mkdir(parents=True)
    tasks = []
    for n, script in enumerate(scripts, start=1):
        (folder / f"step{n}.py").write_text(textwrap.dedent(script))
        tasks.append({"name": f"Work {n}", "scriptPath": f"step{n}.py", **((steps or [{}] * n)[n - 1])})
    (folder / "index.json").write_text(json.dumps({
        "category": CATEGORY, "name": name, "globalInputs": [], "tasks": tasks}))


@pytest.fixture
def groups(tmp_path):
    """The example groups, plus "slow-lines" (prints a line, waits for the file `release`, prints a
    second one) and "sleeper" (prints a line and sleeps)."""
    folder = tmp_path / "groups"
    shutil.copytree(ROOT / "examples" / "groups", folder)
    release = tmp_path / "release"
    write_group(folder, "slow-lines", "Slow lines", f"""
        import os, sys, time
        print("first line", flush=True)
        deadline = time.time() + 60
        while not os.path.exists({str(release)!r}) and time.time() < deadline:
            time.sleep(0.05)
        print("second line", flush=True)
        """)
    write_group(folder, "sleeper", "Sleeper", """
        import time
        print("sleeping", flush=True)
        time.sleep(120)
        """)
    # Step 1 fails on its first run (the marker ends in ".py", so it is not taken as a produced file and
    # stays in the running folder); step 2 pauses and may be undone and repeated.
    write_group(folder, "flaky-pause", "Flaky then pause", """
        import os, sys
        if not os.path.exists("tried.py"):
            open("tried.py", "w").close()
            print("first try fails")
            sys.exit(3)
        print("second try works")
        """, """
        print("step two ran")
        """, steps=[{}, {"onFinish": "pause", "undoPossible": True, "repeatPossible": True}])
    return folder, release


def start_task(console, group_id, global_inputs=()):
    """Starts a task as admin over HTTP with an API key and returns its id."""
    _, key = db_api_key(console.db, console.admin.id)
    answer = console.http("POST", "/v1/grouptasks/start", api_key=key, json={
        "Category": CATEGORY, "GroupId": group_id, "Description": f"{group_id} from the test",
        "GlobalInputs": list(global_inputs)})
    assert answer.status_code == 200, answer.text
    rows = console.db.query("SELECT id FROM group_tasks WHERE group_id = %s ORDER BY started_at DESC LIMIT 1",
                            (group_id,))
    return rows[0]["id"]


def wait_db(console, sql, args, expected, timeout=15):
    deadline = time.monotonic() + timeout
    while True:
        rows = console.db.query(sql, args)
        value = list(rows[0].values())[0] if rows else None
        if value == expected:
            return
        assert time.monotonic() < deadline, f"{sql} {args}: {value!r}, expected {expected!r}"
        time.sleep(0.1)


def task_status(console, task_id, expected):
    wait_db(console, "SELECT status FROM group_tasks WHERE id = %s", (task_id,), expected)


def buttons(b, text):
    return [e for e in b.driver.find_elements(By.XPATH, f"//button[normalize-space()='{text}']") if e.is_displayed()]


def no_axe_violations(b):
    violations = b.axe()
    assert violations == [], violations


def test_example_task_with_a_second_user_watching_the_input_and_the_report_file(start_console, groups, browser,
                                                                              make_user):
    console = start_console(groups=groups[0])
    viewer = make_user("vera", permissions=[VIEW])
    task_id = start_task(console, "hello-report", [{"title": "Weekly"}])
    task_status(console, task_id, 5)
    route = f"/tasks/{CATEGORY}/{task_id}"

    typist = browser()
    typist.sign_in(console.admin)
    typist.go(route)
    typist.heading("Hello report")
    typist.wait_text("Input required")
    assert "Weekly" in typist.text() and "hello-report from the test" in typist.text()

    watcher = browser()
    watcher.sign_in(viewer)
    watcher.open(route)  # a fresh load: the page reads the task while the socket still connects
    watcher.heading("Hello report")
    watcher.field("Your name")
    # A viewer may continue a waiting step but neither cancel the task nor undo or repeat steps.
    assert buttons(watcher, "Continue") and not buttons(watcher, "Cancel task")

    typist.fill("Your name", "Ada <b>Lovelace</b>")
    watcher.wait_text("admin is typing")
    watcher.wait_text("Locked by admin until")
    watcher.wait(lambda d: watcher.field("Your name").get_attribute("value") == "Ada <b>Lovelace</b>",
                 "the typed value in the second browser")
    assert watcher.field("Your name").get_attribute("readonly") is not None
    assert not watcher.button("Continue").is_enabled()
    watcher.screenshot("task-input-locked")
    no_axe_violations(watcher)
    # The lock ends a few seconds after the typing stops: the watcher may type again.
    watcher.wait_gone("Locked by admin", timeout=8)
    assert watcher.field("Your name").get_attribute("readonly") is None

    typist.click("Continue")
    for b in (typist, watcher):
        b.wait(lambda d: len(d.find_elements(By.CSS_SELECTOR, ".task-step .status-finished")) == 2,
               "both steps finished", timeout=20)
        b.wait_text("Hello, Ada <b>Lovelace</b>!")
    task_status(console, task_id, 1)
    assert typist.driver.find_elements(By.CSS_SELECTOR, ".task-summary .status-finished")
    assert not buttons(typist, "Cancel task") and not typist.driver.find_elements(By.CSS_SELECTOR, "form.step-form")

    report = typist.link("report.txt")
    assert report.get_attribute("download") == "report.txt"
    answer = http("GET", report.get_attribute("href"))
    assert answer.status_code == 200
    assert answer.text.startswith("Report for Ada <b>Lovelace</b>\nwritten at ")
    typist.screenshot("task-finished")
    no_axe_violations(typist)


def test_live_output_then_cancel_a_running_step(start_console, groups, browser):
    groups_dir, release = groups
    console = start_console(groups=groups_dir)
    b = browser()
    b.sign_in(console.admin)

    task_id = start_task(console, "slow-lines")
    b.go(f"/tasks/{CATEGORY}/{task_id}")
    b.heading("Slow lines")
    b.wait_text("first line")
    # The step is still running: the line came live, not with the step's end.
    assert "second line" not in b.text()
    assert console.db.query("SELECT status FROM group_task_steps WHERE group_tasks_id = %s", (task_id,))[0]["status"] == 2
    b.screenshot("task-running")
    release.write_text("go")
    b.wait_text("second line")
    b.wait(lambda d: d.find_elements(By.CSS_SELECTOR, ".task-summary .status-finished"), "the task finished")
    log = b.driver.find_element(By.CSS_SELECTOR, ".task-step pre.log").text
    assert log.count("first line") == 1 and log.count("second line") == 1, log

    task_id = start_task(console, "sleeper")
    b.go(f"/tasks/{CATEGORY}/{task_id}")
    b.heading("Sleeper")
    b.wait_text("sleeping")
    b.click("Cancel task")
    b.heading("Cancel this task?", level=2)
    no_axe_violations(b)
    b.click("Cancel task")  # the dialog's button
    b.wait(lambda d: d.find_elements(By.CSS_SELECTOR, ".task-step .status-canceled")
           and d.find_elements(By.CSS_SELECTOR, ".task-summary .status-canceled"), "step and task canceled")
    b.wait_text("[step canceled by admin]")
    task_status(console, task_id, 3)
    assert not buttons(b, "Cancel task")


def test_a_viewer_sees_no_cancel_and_a_forged_cancel_is_refused(start_console, groups, browser, make_user):
    console = start_console(groups=groups[0])
    viewer = make_user("vic", permissions=[VIEW])
    task_id = start_task(console, "sleeper")
    b = browser()
    b.sign_in(viewer)
    b.go(f"/tasks/{CATEGORY}/{task_id}")
    b.heading("Sleeper")
    b.wait_text("sleeping")
    assert not buttons(b, "Cancel task")

    # The command the page does not offer, sent from the page with its session: the server refuses it.
    b.driver.execute_script("""
        const [category, groupTaskId] = arguments;
        const token = sessionStorage.getItem("opsdesk.session");
        const ws = new WebSocket(`ws://${location.host}/ws?auth=${encodeURIComponent(token)}`);
        ws.onopen = () => ws.send(JSON.stringify({Cmd: 29, Body: {category, groupTaskId}}));
        """, CATEGORY, task_id)
    b.wait_text("You may not do this")
    time.sleep(0.5)
    assert console.db.query("SELECT status FROM group_tasks WHERE id = %s", (task_id,))[0]["status"] == 2
    assert "Running" in b.text()

    b.go(f"/tasks/{CATEGORY}/00000000-0000-4000-8000-000000000000")
    b.wait_text("This task does not exist in this category, or you may not see it.")
    assert b.session_token()


# Installed before the console loads: every WebSocket the page opens is kept in window.__sockets, and
# while window.__blockWs is set new ones go to a closed port, so the console cannot reconnect.
HOLD_SOCKETS_JS = """
const Native = window.WebSocket;
window.__sockets = [];
window.WebSocket = class extends Native {
  constructor(url, protocols) {
    super(window.__blockWs ? String(url).replace(/^ws:\\/\\/[^/]+/, "ws://127.0.0.1:9") : url, protocols);
    window.__sockets.push(this);
  }
};
"""


def test_after_a_reconnect_the_page_shows_what_happened_meanwhile(start_console, groups, browser):
    groups_dir, release = groups
    console = start_console(groups=groups_dir)
    b = browser()
    b.driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": HOLD_SOCKETS_JS})
    b.sign_in(console.admin)
    task_id = start_task(console, "slow-lines")
    b.go(f"/tasks/{CATEGORY}/{task_id}")
    b.wait_text("first line")

    b.driver.execute_script("window.__blockWs = true; window.__sockets.at(-1).close();")
    b.wait_text("Connection lost")
    release.write_text("go")
    task_status(console, task_id, 1)
    assert "second line" not in b.text()  # its messages went to no one

    b.driver.execute_script("window.__blockWs = false;")
    b.wait_gone("Connection lost")
    b.wait_text("second line")
    b.wait(lambda d: d.find_elements(By.CSS_SELECTOR, ".task-summary .status-finished"), "the task finished")


def test_try_again_undo_repeat_and_continue(start_console, groups, browser, make_user):
    console = start_console(groups=groups[0])
    task_id = start_task(console, "flaky-pause")
    route = f"/tasks/{CATEGORY}/{task_id}"
    b = browser()
    b.sign_in(console.admin)
    b.go(route)
    b.heading("Flaky then pause")
    b.wait_text("Exit code: 3")
    b.wait(lambda d: d.find_elements(By.CSS_SELECTOR, ".task-summary .status-failed"), "the task failed")
    b.click("Try again")
    b.wait_text("second try works")
    b.wait(lambda d: d.find_elements(By.CSS_SELECTOR, ".task-summary .status-paused"), "the task paused")
    assert [bool(buttons(b, text)) for text in ("Continue", "Undo", "Repeat", "Try again")] == [True, True, True, False]

    # Undo and repeat need the category's "reload_group_config": a viewer gets none of them.
    viewer = browser()
    viewer.sign_in(make_user("val", permissions=[VIEW]))
    viewer.go(route)
    viewer.wait_text("Paused")
    assert not any(buttons(viewer, text) for text in ("Continue", "Undo", "Repeat", "Cancel task"))

    def step_two_status(word):
        b.wait(lambda d: d.find_elements(By.XPATH, f"(//li[contains(@class,'task-step')])[2]"
                                                   f"//*[contains(@class,'status') and normalize-space()='{word}']"),
               f"step 2 {word}")

    b.click("Undo")
    step_two_status("Undo ended")
    task_status(console, task_id, 7)
    assert [bool(buttons(b, text)) for text in ("Continue", "Undo", "Repeat")] == [True, False, True]
    b.click("Repeat")
    step_two_status("Paused")
    task_status(console, task_id, 6)
    b.click("Continue")
    task_status(console, task_id, 1)
    step_two_status("Finished")
    viewer.wait(lambda d: d.find_elements(By.CSS_SELECTOR, ".task-summary .status-finished"), "finished for the viewer")
    assert len(console.db.query("SELECT id FROM group_task_steps WHERE group_tasks_id = %s", (task_id,))) == 2


JOINS = [  # (log read while the step ran, live output that came after, the log shown)
    ("", "abc", "abc"),
    ("abc", "", "abc"),
    ("line 1\nline 2\n", "line 2\nline 3\n", "line 1\nline 2\nline 3\n"),  # the read held the chunk's start
    ("line 1\n", "line 1\nline 2\n", "line 1\nline 2\n"),                # the read held all but the end
    ("abc", "abc", "abc"),                                                 # the read held the whole chunk
    ("abc", "xyz", "abcxyz"),                                              # nothing in common
    ("aab", "abab", "aabab"),                                              # the longest overlap that fits
]


def test_live_output_joins_the_log_read_while_the_step_ran(console, browser):
    b = browser()
    b.open("/signin")
    results = b.driver.execute_async_script("""
        const [cases, done] = arguments;
        import("/console/pages/task.js").then(
          (m) => done(cases.map(([base, addition]) => m.joinOverlapping(base, addition))), (e) => done(String(e)));
        """, [[base, addition] for base, addition, _ in JOINS])
    assert results == [joined for _, _, joined in JOINS]
