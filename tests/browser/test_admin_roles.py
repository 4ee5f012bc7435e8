"""The "Roles" page in a real browser: a role made on the page, given to a user created on the Users
page, opens exactly its pages to that user signed in elsewhere and a withdrawn permission takes its page away there without reload; a taken display name;
changes by another administrator appearing live; the order surviving a reload; deleting with the number
of users holding the role; what a user allowed only to move roles may do."""

import asyncio
import json
import pathlib
import shutil
import time

import websockets
from selenium.webdriver.common.by import By
from selenium.webdriver.support.select import Select

from helpers import add_role, db_user

ROOT = pathlib.Path(__file__).resolve().parents[2]
EXAMPLES_VIEW = "group_tasks.overview.examples.view"
LAB_VIEW = "group_tasks.overview.lab.view"

ROLE_NAMES_JS = "return [...document.querySelectorAll('.roles-item .roles-item-name')].map((e) => e.textContent)"
BUTTONS_JS = "return [...document.querySelectorAll('main button')].filter((b) => b.offsetParent).map((b) => b.textContent.trim())"


def two_categories(tmp_path):
    """The example groups (category "Examples") and a copy of them in a category "Lab"."""
    groups = tmp_path / "groups"
    shutil.copytree(ROOT / "examples" / "groups", groups)
    lab = groups / "lab-report"
    shutil.copytree(groups / "hello-report", lab)
    definition = json.loads((lab / "index.json").read_text())
    definition.update(category="Lab", name="Lab report")
    (lab / "index.json").write_text(json.dumps(definition))
    return groups


def send_commands(console, token, *commands):
    """Sends socket commands (cmd, body) from another connection, as another administrator would."""
    async def go():
        async with websockets.connect(f"{console.server.ws_url}?auth={token}", compression=None,
                                      open_timeout=10, close_timeout=2, ping_interval=None) as ws:
            await ws.recv()  # the connection is registered
            for cmd, body in commands:
                await ws.send(json.dumps({"Cmd": cmd, "Body": body}))
            await asyncio.sleep(0.3)
    asyncio.run(asyncio.wait_for(go(), 30))


def role_names(b):
    return b.driver.execute_script(ROLE_NAMES_JS)


def wait_roles(b, expected):
    return b.wait(lambda d: role_names(b) == expected, f"the roles {expected}, not {role_names(b)}")


def select_role(b, name):
    b.wait(lambda d: name in role_names(b), f"role {name} listed")
    b.driver.execute_script(
        "const item = [...document.querySelectorAll('.roles-item')].find((e) =>"
        " e.querySelector('.roles-item-name').textContent === arguments[0]);"
        "item.scrollIntoView({block: 'center'}); item.click();", name)
    b.heading(name, level=2)


def set_permission(b, permission, on):
    box = b.field(permission)
    b.driver.execute_script("arguments[0].scrollIntoView({block: 'center'})", box)
    if box.is_selected() != on:
        box.click()
    assert box.is_selected() == on


def stored_permissions(console, role_id):
    rows = console.db.query("SELECT permission_id FROM role_permissions WHERE role_id = %s", (role_id,))
    return sorted(row["permission_id"] for row in rows)


def role_id_named(console, name):
    rows = console.db.query("SELECT id FROM roles WHERE display_name = %s", (name,))
    return rows[0]["id"] if rows else None


def category_links(b):
    return b.driver.execute_script(
        "return [...document.querySelectorAll('main .gt-category-name')].map((a) => a.textContent)")


def test_a_role_made_here_opens_its_pages_elsewhere_and_a_withdrawn_permission_closes_one_live(
        start_console, browser, tmp_path):
    console = start_console(groups=two_categories(tmp_path))
    a = browser()
    a.sign_in(console.admin)
    a.follow("Roles")
    a.heading("Roles")
    wait_roles(a, ["Admin"])

    # "Create role" makes a role and opens it in the editor.
    a.click("Create role")
    a.wait(lambda d: len(role_names(a)) == 2, "the new role listed")
    assert role_names(a)[1].startswith("New Role ")
    a.wait(lambda d: a.field("Display name").get_attribute("value").startswith("New Role "), "the new role edited")
    a.fill("Display name", "Operators")
    set_permission(a, EXAMPLES_VIEW, True)
    set_permission(a, LAB_VIEW, True)
    a.click("Save")
    wait_roles(a, ["Admin", "Operators"])
    a.heading("Operators", level=2)
    # One save, one confirmation (the editing tab gets the update once, with its result).
    a.wait_text("Role saved.")
    time.sleep(0.5)
    assert a.driver.execute_script(
        "return [...document.querySelectorAll('.toast')].filter((t) => t.textContent === 'Role saved.').length") == 1
    role_id = role_id_named(console, "Operators")
    a.wait(lambda d: stored_permissions(console, role_id) == sorted([EXAMPLES_VIEW, LAB_VIEW]), "stored")

    # The administrator creates a user of the role on the Users page; signed in elsewhere, that user
    # sees the pages the two permissions open, and no other.
    a.driver.execute_script("window.scrollTo(0, 0)")
    a.follow("Users")
    a.heading("Users")
    a.click("Create user")
    a.heading("Create user", level=2)
    a.fill("Username", "olga")
    a.fill("E-mail", "olga@example.com")
    a.fill("Password", "secret-pw")
    Select(a.field("Role")).select_by_visible_text("Operators")
    a.click("Create user")
    a.wait(lambda d: not d.find_elements(By.CSS_SELECTOR, "dialog[open]"), "the dialog closes")
    assert console.db.query("SELECT role_id FROM users WHERE username = 'olga'") == [{"role_id": role_id}]
    o = browser()
    o.sign_in("olga", "secret-pw")
    assert o.links() == ["Group tasks", "Online users", "Notifications", "Profile"]
    o.wait(lambda d: category_links(o) == ["Examples", "Lab"], "both categories listed")
    o.follow("Lab")
    o.heading("Lab")

    # Withdrawn on the roles page: the Lab page leaves the second browser without reload.
    marker = o.driver.execute_script("return window.__noReload = 'kept'")
    a.driver.execute_script("window.scrollTo(0, 0)")
    a.follow("Roles")
    a.heading("Roles")
    select_role(a, "Operators")
    set_permission(a, LAB_VIEW, False)
    a.click("Save")
    a.wait(lambda d: stored_permissions(console, role_id) == [EXAMPLES_VIEW], "withdrawn")
    o.wait(lambda d: o.route() == "#/tasks", "the Lab page left")
    o.wait(lambda d: category_links(o) == ["Examples"], "only Examples listed")
    assert o.driver.execute_script("return window.__noReload") == marker
    o.go("/tasks/Lab")
    o.heading("Not available")

    # A taken display name is reported next to the field; nothing is renamed.
    a.fill("Display name", "Admin")
    a.click("Save")
    a.wait_text("This display name is already taken by another role.")
    assert role_id_named(console, "Operators") == role_id
    assert role_names(a) == ["Admin", "Operators"]

    # Filtering the catalogue: only matching permissions stay, "all of this group" applies to them.
    a.fill("Filter permissions", "lab")
    a.wait(lambda d: not a.driver.execute_script(
        "return [...document.querySelectorAll('.roles-perm')].some((e) => !e.hidden &&"
        " !e.dataset.permission.includes('lab'))"), "only Lab permissions shown")
    set_permission(a, "All of Category Lab", True)
    assert a.field("group_tasks.overview.lab.new_task").is_selected()
    assert a.field(LAB_VIEW).is_selected()
    a.driver.execute_script("window.scrollTo(0, 0)")
    a.screenshot("admin-roles-editor")
    assert a.axe() == []
    o.screenshot("admin-roles-granted-user")


def test_roles_live_order_survives_reload_delete_names_holders_and_buttons_follow_permissions(
        console, browser, make_user):
    db = console.db
    alpha = add_role(db, name="Alpha", sorting_order=1)
    beta = add_role(db, name="Beta", sorting_order=2, permissions=[EXAMPLES_VIEW])
    db_user(db, "bert", "secret-pw", beta)
    db_user(db, "bella", "secret-pw", beta)
    mover = make_user("maria", permissions=["admin_area.roles.move_role_up_down"])
    db.execute("UPDATE roles SET sorting_order = 3 WHERE id = %s", (mover.role_id,))
    # The catalogue is what the master role holds: a permission the console has never heard of is
    # offered in its own area.
    master = db.query("SELECT id FROM roles WHERE master = 1")[0]["id"]
    db.execute("INSERT INTO role_permissions (role_id, permission_id) VALUES (%s, 'reports.export')", (master,))
    a = browser()
    a.sign_in(console.admin)
    a.go("/admin/roles")
    a.heading("Roles")
    wait_roles(a, ["Admin", "Alpha", "Beta", "role of maria"])

    # Another administrator's rename, new role and move show while the page is open.
    token = console.login(console.admin.username, console.admin.password)
    send_commands(console, token, (8, {"RoleId": alpha, "Changes": {"DisplayName": "Alpha team"}}),
                  (9, {"RoleId": mover.role_id, "Direction": -1}))
    wait_roles(a, ["Admin", "Alpha team", "role of maria", "Beta"])
    send_commands(console, token, (7, {}))
    a.wait(lambda d: len(role_names(a)) == 5 and role_names(a)[4].startswith("New Role "), "created elsewhere")
    new_role = role_names(a)[4]

    # Moving on the page is stored: a reload shows the same order.
    select_role(a, "Beta")
    assert a.driver.execute_script(
        "return document.querySelector('li[data-permission=\"reports.export\"]')"
        ".closest('fieldset').querySelector('legend').textContent") == "Reports"
    assert not a.field("reports.export").is_selected()
    a.click("Move up")
    wait_roles(a, ["Admin", "Alpha team", "Beta", "role of maria", new_role])
    a.click("Move up")
    wait_roles(a, ["Admin", "Beta", "Alpha team", "role of maria", new_role])
    a.open("/admin/roles")
    wait_roles(a, ["Admin", "Beta", "Alpha team", "role of maria", new_role])
    orders = {row["display_name"]: row["sorting_order"]
              for row in db.query("SELECT display_name, sorting_order FROM roles")}
    assert orders == {"Admin": 0, "Beta": 1, "Alpha team": 2, "role of maria": 3, new_role: 4}

    # Deleting asks first, naming the role and how many users hold it.
    select_role(a, "Beta")
    a.click("Delete")
    a.heading("Delete the role “Beta”?", level=2)
    a.wait_text("2 users hold this role")
    a.screenshot("admin-roles-delete")
    assert a.axe() == []
    a.click("Cancel")
    assert role_names(a) == ["Admin", "Beta", "Alpha team", "role of maria", new_role]
    a.click("Delete")
    a.heading("Delete the role “Beta”?", level=2)
    a.click("Delete")
    wait_roles(a, ["Admin", "Alpha team", "role of maria", new_role])
    assert role_id_named(console, "Beta") is None
    assert db.query("SELECT COUNT(*) AS n FROM role_permissions WHERE role_id = %s", (beta,))[0]["n"] == 0

    # A user who may only move roles gets the move buttons and a read-only editor.
    m = browser()
    m.sign_in(mover)
    m.follow("Roles")
    wait_roles(m, ["Admin", "Alpha team", "role of maria", new_role])
    select_role(m, "Alpha team")
    assert m.driver.execute_script(BUTTONS_JS)[-2:] == ["Move up", "Move down"]
    assert "Create role" not in m.driver.execute_script(BUTTONS_JS)
    assert m.field("Display name").get_attribute("readonly") is not None
    assert not m.field(EXAMPLES_VIEW).is_enabled()
    m.click("Move down")
    wait_roles(m, ["Admin", "role of maria", "Alpha team", new_role])
    wait_roles(a, ["Admin", "role of maria", "Alpha team", new_role])
    m.screenshot("admin-roles-mover")
    assert m.axe() == []
