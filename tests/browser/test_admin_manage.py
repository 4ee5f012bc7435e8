"""The "Manage" page in a real browser: a category reload seen on another user's category page, the
availability check after a new category folder appeared, a group's packages installed from a local
wheel (and a requirement that cannot be installed), and log manager server connections added and
removed while a second administrator watches."""

import asyncio
import json
import os
import pathlib
import shutil
import subprocess
import time

import websockets
from selenium.webdriver.common.by import By

from test_grouptasks_packages import build_wheel, make_venv

ROOT = pathlib.Path(__file__).resolve().parents[2]
MANAGE = "#/admin/manage"

# Records every text an element takes (window.seen[name]), so that a state that lasts only as long as
# the server needs is still caught.
RECORD_JS = """
const [name, selector] = arguments;
window.seen = window.seen || {};
const seen = window.seen[name] = [];
const note = () => {
  const element = document.querySelector(selector);
  const text = element ? element.textContent.replace(/\\s+/g, " ").trim() : null;
  if (seen[seen.length - 1] !== text) seen.push(text);
};
new MutationObserver(note).observe(document.querySelector("main"), {subtree: true, childList: true, characterData: true});
note();
"""
SEEN_JS = "return window.seen[arguments[0]]"
ROW_TEXT_JS = "const e = document.querySelector(arguments[0]); return e ? e.innerText.replace(/\\s+/g, ' ').trim() : null"


def write_group(groups, folder, category, name, requirements=None):
    path = groups / folder
    path.mkdir(parents=True)
    (path / "index.json").write_text(json.dumps(
        {"category": category, "name": name, "tasks": [{"name": "Only step", "scriptPath": "step.py"}]}))
    if requirements is not None:
        (path / "requirements.txt").write_text(requirements)


def send_command(console, token, cmd, body):
    """Sends one socket command from another connection of the session `token`."""
    async def go():
        async with websockets.connect(f"{console.server.ws_url}?auth={token}", compression=None,
                                      open_timeout=10, close_timeout=2, ping_interval=None) as ws:
            await ws.recv()  # the connection is registered
            await ws.send(json.dumps({"Cmd": cmd, "Body": body}))
    asyncio.run(asyncio.wait_for(go(), 30))


def row_text(b, selector):
    return b.driver.execute_script(ROW_TEXT_JS, selector)


def wait_row(b, selector, text, timeout=10):
    return b.wait(lambda d: text in (row_text(b, selector) or ""), f"{selector} showing {text!r}", timeout)


def shots(b, name, element_css=None):
    if element_css:
        b.driver.execute_script("document.querySelector(arguments[0]).scrollIntoView({block: 'center'})", element_css)
    b.screenshot(name)
    assert b.axe() == [], name


def test_reload_shows_on_the_category_page_and_the_check_lists_a_new_category(console, browser, make_user):
    watcher = browser()
    watcher.sign_in(make_user("vera", permissions=["group_tasks.overview.examples.view"]))
    watcher.go("#/tasks/Examples")
    watcher.heading("Hello report", level=3)
    watcher.driver.execute_script(RECORD_JS, "reload", ".gt-reload-status")
    assert "Manage" not in watcher.links("nav")

    admin = browser()
    admin.sign_in(console.admin)
    admin.follow("Manage")
    admin.heading("Manage")
    wait_row(admin, 'tr[data-category="Examples"]', "Loaded")
    admin.driver.execute_script(RECORD_JS, "row", 'tr[data-category="Examples"] td')

    write_group(console.groups_dir, "second-group", "Examples", "Second group")
    admin.click("Reload Examples")
    wait_row(admin, 'tr[data-category="Examples"]', "Reloaded")
    wait_row(admin, 'tr[data-category="Examples"]', "2 groups")
    # The watcher's page showed the reloading state and then its end, and has the new definition.
    watcher.heading("Second group", level=3)
    watcher.wait(lambda d: watcher.driver.execute_script(SEEN_JS, "reload")[-1] == "The group definitions were reloaded.",
                 "the reload's end on the category page")
    seen = watcher.driver.execute_script(SEEN_JS, "reload")
    assert seen == ["", "Reloading the group definitions…", "The group definitions were reloaded."], seen
    row_seen = admin.driver.execute_script(SEEN_JS, "row")
    assert row_seen[0] == "Loaded" and row_seen[1] == "Reloading…" and row_seen[-1].startswith("Reloaded"), row_seen
    # The page is back on its own topic, where new connections are announced.
    admin.fill("Address", "http://127.0.0.1:9/after-reload")
    admin.click("Add connection")
    wait_row(admin, "table.manage-lmsc tbody", "http://127.0.0.1:9/after-reload")

    # A folder of a new category: the check loads it and lists it as new; the master role (the admin's)
    # receives its permissions, so it can be reloaded from here at once.
    write_group(console.groups_dir, "Lab", "Lab", "Lab group")
    admin.click("Check available categories")
    wait_row(admin, ".manage-check-result", "Lab new")
    result = row_text(admin, ".manage-check-result")
    assert "Examples" in result and "No longer available" not in result, result
    admin.button("Reload Lab")
    assert admin.driver.find_element(By.CSS_SELECTOR, 'tr[data-category="Lab"] a').text == "Lab"
    shots(admin, "manage")


def test_reload_without_the_view_permission_says_that_its_end_is_not_shown(console, browser, make_user):
    b = browser()
    b.sign_in(make_user("rolf", permissions=["group_tasks.overview.examples.reload_group_config"]))
    b.follow("Manage")
    row = 'tr[data-category="Examples"]'
    wait_row(b, row, "You may reload it but not view it: this page will not show when a reload ends")
    write_group(console.groups_dir, "second-group", "Examples", "Second group")
    b.click("Reload Examples")
    wait_row(b, row, "Reload requested")
    wait_row(b, row, "Whether it worked is shown only to users who may view this category.")
    shots(b, "manage-reload-unseen")
    # The reload ran all the same.
    token = console.login(console.admin.username, console.admin.password)

    def loaded_ids():
        answer = console.http("GET", "/v1/grouptasks/Examples", token=token, params={"page": 1}).json()
        return [group["id"] for group in answer["CategoryGroup"]["groups"]]
    b.wait(lambda d: "second-group" in loaded_ids(), "the new group loaded")


def test_install_a_groups_packages_from_a_local_wheel_shows_progress_and_result(start_console, browser,
                                                                                  make_user, tmp_path):
    venv = make_venv(tmp_path / "venv")
    wheel = build_wheel(tmp_path)
    gate = tmp_path / "gate"
    # Each pip run waits for a go-ahead of its own (it takes the file away), so that a running
    # installation can be seen on the page.
    (venv / "bin" / "pip3").write_text(
        f'#!/bin/sh\nn=0\nwhile ! mv "{gate}" "{gate}.$$" 2>/dev/null && [ $n -lt 600 ]; do sleep 0.1; n=$((n+1)); done\n'
        f'exec "{venv}/bin/python3" -m pip "$@"\n')

    def go_ahead():
        gate.touch()
        gone = time.monotonic() + 30
        while gate.exists() and time.monotonic() < gone:
            time.sleep(0.05)

    groups = tmp_path / "groups"
    shutil.copytree(ROOT / "examples" / "groups", groups)
    write_group(groups, "pkg-group", "Examples", "Packaged", f"--no-index\n{wheel}\n")
    write_group(groups, "bad-group", "Examples", "Broken", "--no-index\nno-such-package-k==1.0\n")
    console = start_console(groups=groups, env={
        "PATH": f"{venv}/bin:{os.environ['PATH']}", "PIP_DISABLE_PIP_VERSION_CHECK": "1", "PIP_NO_INPUT": "1"})
    # Holds the install permission of the category and nothing of the rest of the page.
    installer = make_user("ivan", permissions=["group_tasks.overview.examples.view",
                                               "group_tasks.overview.examples.install_python_packages"])
    b = browser()
    b.sign_in(installer)
    b.follow("Manage")
    b.heading("Manage")
    b.heading("Python packages", level=2)
    for absent in ("Check available categories", "Reload Examples", "Install packages: global requirements",
                   "Add connection"):
        assert not b.driver.execute_script(
            "return [...document.querySelectorAll('button')].some((e) => e.textContent === arguments[0]"
            " || e.getAttribute('aria-label') === arguments[0])", absent), absent

    # Another administrator's installation of the same group runs first; the page's own waits behind it,
    # and the other's end is not taken for the page's.
    token = console.login(console.admin.username, console.admin.password)
    send_command(console, token, 21, {"category": "Examples", "groupId": "pkg-group"})
    packaged = 'tr[data-group="pkg-group"]'
    b.click("Install packages: Packaged (Examples)")
    wait_row(b, packaged, "Waiting for the server…")
    go_ahead()  # the other's run
    wait_row(b, packaged, "Installing…", timeout=60)
    b.wait_text("Installing the packages of Packaged (Examples)…")
    assert "Installed" not in row_text(b, packaged)
    assert "were installed" not in b.text()
    # One installation at a time: the others wait.
    assert b.button("Install packages: Broken (Examples)").get_attribute("aria-disabled") == "true"
    shots(b, "manage-installing", packaged)
    go_ahead()
    wait_row(b, packaged, "Installed", timeout=120)
    b.wait_text("The packages of Packaged (Examples) were installed.")
    assert b.button("Install packages: Broken (Examples)").get_attribute("aria-disabled") == "false"

    broken = 'tr[data-group="bad-group"]'
    gate.touch()
    b.click("Install packages: Broken (Examples)")
    wait_row(b, broken, "Failed", timeout=120)
    b.wait_text("Installing the packages of Broken (Examples) failed.")
    assert "Installed" in row_text(b, packaged)

    # The global requirements (comment lines only, as the server creates them): their messages reach
    # the category topic the page moves to while they run.
    admin = browser()
    admin.sign_in(console.admin)
    admin.go(MANAGE)
    gate.touch()
    admin.click("Install packages: global requirements")
    admin.wait(lambda d: "Installed" in (row_text(admin, ".manage-install-state") or ""), "the global result", 120)
    admin.wait_text("The global requirements were installed.")
    admin.wait_text("No connection is listed.")

    imported = subprocess.run([str(venv / "bin" / "python3"), "-c", "import tinypkg_k; print(tinypkg_k.VALUE)"],
                              capture_output=True, text=True)
    assert imported.stdout.strip() == "42", imported.stderr


def test_log_manager_connections_added_and_removed_live(console, browser, make_user):
    remover = make_user("rita", permissions=["admin_area.manage.remove_log_manager_server_connection"])
    watcher = browser()
    watcher.sign_in(remover)
    watcher.go(MANAGE)
    watcher.heading("Manage")
    watcher.wait_text("No connection is listed.")
    # Removing only: no form, no categories or packages.
    assert not watcher.driver.find_elements(By.CSS_SELECTOR, "form.manage-lmsc-form")
    assert watcher.driver.find_element(By.CSS_SELECTOR, 'section[aria-labelledby="manage-categories-title"]') \
        .get_attribute("hidden") is not None

    admin = browser()
    admin.sign_in(console.admin)
    admin.go(MANAGE)
    admin.heading("Manage")
    admin.click("Add connection")
    admin.wait_text("Enter the server's address.")
    assert admin.field("Address").get_attribute("aria-invalid") == "true"

    name = "Main <b>logs</b>"
    admin.fill("Display name", name)
    admin.fill("Address", "http://127.0.0.1:9/ingest")
    admin.click("Add connection")
    for b in (admin, watcher):
        wait_row(b, "table.manage-lmsc tbody", "Main <b>logs</b> http://127.0.0.1:9/ingest")
        assert not b.driver.find_elements(By.CSS_SELECTOR, "table.manage-lmsc b")
    assert admin.field("Address").get_attribute("value") == ""
    rows = console.db.query("SELECT id, display_name, address FROM log_manager_server_connections")
    assert [(r["display_name"], r["address"]) for r in rows] == [(name, "http://127.0.0.1:9/ingest")]
    shots(admin, "manage-connections", "table.manage-lmsc")

    watcher.click(f"Remove {name}")
    watcher.heading("Remove log manager server connection", level=2)
    watcher.wait_text("Remove the connection “Main <b>logs</b>” (http://127.0.0.1:9/ingest)?")
    shots(watcher, "manage-remove-dialog")
    watcher.click("Cancel")
    assert console.db.query("SELECT id FROM log_manager_server_connections") != []
    watcher.click(f"Remove {name}")
    watcher.click("Remove")
    for b in (admin, watcher):
        b.wait_text("No connection is listed.")
    assert console.db.query("SELECT id FROM log_manager_server_connections") == []
