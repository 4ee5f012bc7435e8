"""The "Group tasks" page and a category's page in a real browser: the start dialog and its validation,
the live task list seen by a second user, paging, a reload of the definitions, and what a user without
the right to start tasks (or to view any category) sees."""

import asyncio
import json
import pathlib
import re
import shutil

import websockets
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select

ROOT = pathlib.Path(__file__).resolve().parents[2]
CATEGORY = "Examples"
VIEW = "group_tasks.overview.examples.view"
TASK_ROUTE = re.compile(r"^#/tasks/Examples/([0-9a-f-]{36})$")

# The texts of the task links in the list, top to bottom.
LIST_JS = "return [...document.querySelectorAll('main tbody tr')].map((r) => r.querySelector('a').textContent)"
# The visible text of the list row whose link goes to arguments[0] (null when there is none).
ROW_JS = """
const a = [...document.querySelectorAll('main tbody a')].find((a) => a.getAttribute('href') === arguments[0]);
return a ? a.closest('tr').innerText : null;
"""
# Whether a button with this text is anywhere on the page.
HAS_BUTTON_JS = "return [...document.querySelectorAll('button')].some((b) => b.textContent.trim() === arguments[0])"


def send_commands(console, token, *commands):
    """Sends socket commands (cmd, body) as another client of the same user would."""
    async def go():
        async with websockets.connect(f"{console.server.ws_url}?auth={token}", compression=None,
                                      open_timeout=10, close_timeout=2, ping_interval=None) as ws:
            await ws.recv()  # the connection's first message: the socket is registered
            for cmd, body in commands:
                await ws.send(json.dumps({"Cmd": cmd, "Body": body}))
            await asyncio.sleep(0.3)
    asyncio.run(asyncio.wait_for(go(), 30))


def task_list(b):
    return b.driver.execute_script(LIST_JS)


def wait_list(b, expected):
    return b.wait(lambda d: task_list(b) == expected, f"the task list {expected}")


def wait_row(b, task_id, text):
    href = f"#/tasks/{CATEGORY}/{task_id}"
    return b.wait(lambda d: text in (d.execute_script(ROW_JS, href) or ""), f"row of {task_id} showing {text!r}")


def assert_accessible(b, name):
    b.screenshot(name)
    assert b.axe() == [], name


def test_start_from_dialog_lands_on_task_page_and_another_user_sees_it_live(console, browser, make_user):
    viewer = make_user("viewer", permissions=[VIEW])
    watcher = browser()
    watcher.sign_in(viewer)
    watcher.heading("Group tasks")
    watcher.wait_text("View only")
    watcher.follow(CATEGORY)
    watcher.heading(CATEGORY)
    watcher.heading("Hello report", level=3)
    watcher.wait_text("No task has been started in this category yet.")
    # Viewing is not starting: the definitions are there, the button is not.
    assert not watcher.driver.execute_script(HAS_BUTTON_JS, "Start task")
    watcher.driver.execute_script("window.notReloaded = true")

    starter = browser()
    starter.sign_in(console.admin)
    starter.follow(CATEGORY)
    starter.heading(CATEGORY)
    starter.click("Start task")
    starter.heading("Start task: Hello report", level=2)
    # The server refuses a start without a value for every global input; so does the dialog.
    starter.click("Start task")
    starter.wait_text("Enter a value for Report title.")
    assert starter.field("Report title").get_attribute("aria-invalid") == "true"
    assert_accessible(starter, "category-start-dialog")
    assert console.db.query("SELECT id FROM group_tasks") == []

    description = "Check <b>this</b> & that"
    starter.fill("Report title", "Quarterly numbers")
    starter.fill("Description", description)
    starter.click("Start task")
    task_id = TASK_ROUTE.match(starter.wait(lambda d: TASK_ROUTE.match(starter.route()) and starter.route(),
                                            "the task page's route")).group(1)
    row = console.db.query("SELECT * FROM group_tasks")
    assert [r["id"] for r in row] == [task_id]
    assert (row[0]["group_id"], row[0]["group_name"], row[0]["number_of_steps"], row[0]["description"]) == \
        ("hello-report", "Hello report", 2, description)
    assert json.loads(row[0]["global_inputs"]) == [{"parameterName": "title", "value": "Quarterly numbers"}]

    # The other user's list shows the task without a reload, its description as text, then its status.
    wait_row(watcher, task_id, "Input required")
    assert task_list(watcher) == [description]
    assert watcher.driver.execute_script("return document.querySelectorAll('main tbody b').length") == 0
    step = console.db.query("SELECT id FROM group_task_steps WHERE group_tasks_id = %s", (task_id,))[0]
    send_commands(console, console.login("admin", console.admin.password), (3, {
        "groupTaskId": task_id, "category": CATEGORY, "groupId": "hello-report", "step": 1,
        "taskStepId": step["id"], "taskInputs": [{"parameterName": "name", "value": "Ada"}]}))
    wait_row(watcher, task_id, "Finished")
    assert "2 of 2" in watcher.driver.execute_script(ROW_JS, f"#/tasks/{CATEGORY}/{task_id}")
    assert watcher.driver.execute_script("return window.notReloaded === true")
    assert watcher.route() == f"#/tasks/{CATEGORY}"


def test_list_pages_newest_first_and_takes_new_tasks_of_its_own_category_only(start_console, browser,
                                                                                make_user, tmp_path):
    # "Ex" is the beginning of "Examples": the Examples page lists none of Ex's tasks.
    groups = tmp_path / "groups"
    shutil.copytree(ROOT / "examples" / "groups", groups)
    (groups / "ex-group").mkdir()
    (groups / "ex-group" / "index.json").write_text(json.dumps({
        "category": "Ex", "name": "Ex group", "tasks": [{"name": "Only", "scriptPath": "missing.py"}]}))
    console = start_console(groups=groups)
    for i in range(12):
        console.db.execute(
            "INSERT INTO group_tasks (id, creator_user_id, category, group_id, group_name, description,"
            " current_tasks_step, number_of_steps, status, global_inputs, started_at)"
            " VALUES (UUID(), %s, 'Examples', 'hello-report', 'Hello report', %s, 1, 2, %s, 'null',"
            " DATE_ADD('2024-01-01', INTERVAL %s MINUTE))",
            (console.admin.id, f"task {i:02}", (1, 2, 4, 5, 6, 7)[i % 6], i))
    token = console.login("admin", console.admin.password)

    def start_elsewhere(category, group_id, description, inputs):
        answer = console.http("POST", "/v1/grouptasks/start", token=token, json={
            "Category": category, "GroupId": group_id, "Description": description, "GlobalInputs": inputs})
        assert answer.status_code == 200, answer.text

    b = browser()
    b.sign_in(console.admin)
    b.go(f"#/tasks/{CATEGORY}")
    wait_list(b, [f"task {i:02}" for i in (11, 10, 9, 8, 7)])
    b.wait_text("Page 1 of 3")
    assert not b.button("Previous page").is_enabled()
    assert_accessible(b, "category")

    # Tasks started elsewhere (over HTTP) come to the top of the first page; another category's do not.
    start_elsewhere("Ex", "ex-group", "not ours", [])
    start_elsewhere(CATEGORY, "hello-report", "task 12", [{"title": "From a script"}])
    wait_list(b, ["task 12"] + [f"task {i:02}" for i in (11, 10, 9, 8)])

    b.click("Next page")
    wait_list(b, [f"task {i:02}" for i in (7, 6, 5, 4, 3)])
    b.wait_text("Page 2 of 3")
    b.click("Next page")
    wait_list(b, [f"task {i:02}" for i in (2, 1, 0)])
    assert not b.button("Next page").is_enabled()
    b.click("Previous page")
    wait_list(b, [f"task {i:02}" for i in (7, 6, 5, 4, 3)])

    # On a later page a new task moves the page's tasks down by one.
    start_elsewhere(CATEGORY, "hello-report", "task 13", [{"title": "From a script"}])
    wait_list(b, [f"task {i:02}" for i in (8, 7, 6, 5, 4)])
    b.wait_text("Page 2 of 3")
    b.click("Previous page")
    wait_list(b, ["task 13", "task 12"] + [f"task {i:02}" for i in (11, 10, 9)])

    b.go("#/tasks")
    b.heading("Group tasks")
    b.link(CATEGORY)
    assert_accessible(b, "group-tasks")

    # A user who may view no category is told so, and a category's address shows nothing of it.
    nobody = make_user("nobody")
    b.click("Sign out")
    b.sign_in(nobody)
    b.wait_text("There are no group task categories you may view.")
    b.go(f"#/tasks/{CATEGORY}")
    b.heading("Not available")
    assert "task 12" not in b.text()


def test_reload_takes_new_definitions_and_typed_inputs_are_checked(console, browser):
    b = browser()
    b.sign_in(console.admin)
    b.go(f"#/tasks/{CATEGORY}")
    b.heading("Hello report", level=3)

    folder = console.groups_dir / "typed-inputs"
    folder.mkdir()
    (folder / "step1.py").write_text("print('counted')\n")
    (folder / "index.json").write_text(json.dumps({
        "category": CATEGORY, "name": "Typed inputs",
        "globalInputs": [
            {"parameterName": "count", "type": "number", "displayName": "How many"},
            {"parameterName": "site", "type": "select", "displayName": "Site", "options": ["North", "South"]},
        ],
        "tasks": [{"name": "Count", "scriptPath": "step1.py", "onFinish": "pause", "undoPossible": True}],
    }))
    b.click("Reload definitions")
    b.heading("Typed inputs", level=3)
    b.wait_text("The group definitions were reloaded.")
    b.wait_text("pauses when done; can be undone")

    b.driver.find_element(By.XPATH, "//article[.//h3[text()='Typed inputs']]//button[text()='Start task']").click()
    b.heading("Start task: Typed inputs", level=2)
    b.fill("How many", "1e")
    b.click("Start task")
    b.wait_text("How many must be a number.")
    b.wait_text("Choose a value for Site.")
    assert console.db.query("SELECT id FROM group_tasks") == []

    b.fill("How many", "3")
    Select(b.field("Site")).select_by_visible_text("South")
    b.click("Start task")
    task_id = TASK_ROUTE.match(b.wait(lambda d: TASK_ROUTE.match(b.route()) and b.route(),
                                      "the task page's route")).group(1)
    stored = console.db.query("SELECT group_id, global_inputs FROM group_tasks WHERE id = %s", (task_id,))
    assert stored[0]["group_id"] == "typed-inputs"
    assert json.loads(stored[0]["global_inputs"]) == [
        {"parameterName": "count", "value": "3"}, {"parameterName": "site", "value": "South"}]
