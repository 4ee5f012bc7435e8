"""Browser tests of the "Users" administration page: creating users with the server's field checks,
changing roles, deactivating and deleting, each control only with its permission, and the list kept
live from other browsers' actions."""

import uuid

import pytest
from selenium.webdriver.common.by import By
from selenium.webdriver.support.select import Select

from helpers import add_role, bcrypt_hash

ALL_USER_PERMISSIONS = ["all_users.create_new_user", "all_users.action.change_role",
                        "all_users.action.delete_user", "all_users.action.user_deactivation"]


def row(b, username):
    """The table row of a user on the page (fails when it is not shown)."""
    return b.wait(lambda d: next(iter(d.find_elements(
        By.XPATH, f"//tbody/tr[.//span[contains(@class,'admin-users-name')][normalize-space(text())='{username}']]")),
        None), f"the row of {username}")


def row_text(b, username):
    return " ".join(row(b, username).text.split())


def listed_names(b):
    return b.driver.execute_script(
        "return [...document.querySelectorAll('tbody .admin-users-name')].map((e) => e.firstChild.textContent);")


def wait_row_gone(b, username):
    b.wait(lambda d: username not in listed_names(b), f"{username} leaves the list")


def row_button(b, username, text):
    return row(b, username).find_element(By.XPATH, f".//button[normalize-space()='{text}']")


def dialog_error(b, label):
    """The error shown under a field of the open dialog."""
    control = b.field(label)
    return b.driver.find_element(By.ID, f"{control.get_attribute('id')}-error").text


def assert_accessible(b):
    violations = b.axe()
    assert violations == [], violations


def test_create_with_field_checks_appears_live_then_role_change_and_delete(console, browser, make_user):
    editors = add_role(console.db, name="Editors", sorting_order=3)
    make_user("taken-mail", email="taken@example.com")
    admin = console.admin
    a = browser()
    a.sign_in(admin)
    a.follow("Users")
    a.heading("Users")
    row(a, "admin")
    # A second administrator's page shows what the first one does, without reload.
    b = browser()
    b.sign_in(admin)
    b.go("/admin/users")
    row(b, "taken-mail")

    a.click("Create user")
    a.heading("Create user", level=2)
    assert_accessible(a)
    # Checked before sending: a too-short password and a missing role.
    a.fill("Username", "admin")
    a.fill("E-mail", "newbie@example.com")
    a.fill("Password", "abc")
    a.click("Create user")
    a.wait(lambda d: dialog_error(a, "Password") == "A password has 6 to 64 characters.", "the password message")
    assert dialog_error(a, "Role") == "Choose a role."
    assert dialog_error(a, "Username") == ""
    # The server's checks: the name first, then the address.
    a.fill("Password", "long-enough")
    Select(a.field("Role")).select_by_visible_text("Editors")
    a.click("Create user")
    a.wait(lambda d: dialog_error(a, "Username") == "This username is already taken. Choose another one.",
           "the taken-name message")
    assert dialog_error(a, "Password") == ""
    a.screenshot("admin-users-create-dialog")
    a.fill("Username", "newbie")
    a.fill("E-mail", "taken@example.com")
    a.click("Create user")
    a.wait(lambda d: dialog_error(a, "E-mail") == "This e-mail address is already used by another account.",
           "the taken-address message")
    assert dialog_error(a, "Username") == ""
    a.fill("E-mail", "newbie@example.com")
    a.click("Create user")
    a.wait(lambda d: not d.find_elements(By.CSS_SELECTOR, "dialog[open]"), "the dialog closes")
    for page in (a, b):
        assert "Editors" in row_text(page, "newbie")
        assert "Not seen yet" in row_text(page, "newbie")
    stored = console.db.query("SELECT role_id, email FROM users WHERE username = 'newbie'")
    assert stored == [{"role_id": editors, "email": "newbie@example.com"}]
    console.login("newbie", "long-enough")  # the password arrived as typed

    # The role select of a row assigns the role; the other page follows.
    viewers = add_role(console.db, name="Viewers", sorting_order=4)
    a.open("/admin/users")  # reads the role list again
    # Each select shows its own role at once and gets the whole list a few frames later.
    a.wait(lambda d: "Viewers" in [o.text for o in Select(a.field("Role of newbie")).options], "the role list")
    names = [o.text for o in Select(a.field("Role of newbie")).options]
    assert names.index("Editors") < names.index("Viewers")  # the roles' sorting order
    a.choose("Role of newbie", "Viewers")
    a.wait(lambda d: console.db.query("SELECT role_id FROM users WHERE username = 'newbie'")[0]["role_id"]
           == viewers, "the role is stored")
    # b's role list predates "Viewers": it reads the list again for the name.
    b.wait(lambda d: Select(b.field("Role of newbie")).first_selected_option.text == "Viewers", "b follows")

    a.screenshot("admin-users")
    assert_accessible(a)

    # Delete asks first, naming the user; Cancel keeps the account.
    row_button(a, "newbie", "Delete").click()
    a.heading("Delete the user newbie?", level=2)
    assert "newbie" in a.driver.find_element(By.CSS_SELECTOR, "dialog[open]").text
    assert_accessible(a)
    a.click("Cancel")
    a.wait(lambda d: not d.find_elements(By.CSS_SELECTOR, "dialog[open]"), "the dialog closes")
    assert console.db.query("SELECT COUNT(*) AS n FROM users WHERE username = 'newbie'")[0]["n"] == 1
    row_button(a, "newbie", "Delete").click()
    a.click("Delete")  # the dialog's button
    for page in (a, b):
        wait_row_gone(page, "newbie")
    # The focus stays in the list, on the button of the row that took the deleted one's place.
    a.wait(lambda d: d.switch_to.active_element == row_button(a, "taken-mail", "Delete"), "the focus on the next row")
    assert console.db.query("SELECT COUNT(*) AS n FROM users WHERE username = 'newbie'")[0]["n"] == 0


def test_deactivating_a_signed_in_user_ends_their_session_and_reactivating_lets_them_back(
        console, browser, make_user):
    victim = make_user("victim")
    a = browser()
    a.sign_in(console.admin)
    a.go("/admin/users")
    v = browser()
    v.sign_in(victim)
    a.wait(lambda d: "Online" in row_text(a, "victim"), "the victim shows online")
    assert "Active" in row_text(a, "victim")
    # An administrator cannot lock themselves out from here.
    assert row(a, "admin").find_elements(By.XPATH, ".//button[normalize-space()='Deactivate']") == []

    row_button(a, "victim", "Deactivate").click()
    v.wait_text("Your session has ended. Please sign in again.")
    assert v.route() == "#/signin"
    a.wait(lambda d: "Deactivated" in row_text(a, "victim") and "Last seen" in row_text(a, "victim"),
           "the row shows the deactivation and the last visit")
    assert console.db.query("SELECT deactivated FROM users WHERE id = %s", (victim.id,))[0]["deactivated"] == 1
    a.screenshot("admin-users-deactivated")

    row_button(a, "victim", "Reactivate").click()
    a.wait(lambda d: "Active" in row_text(a, "victim"), "the row shows the account active")
    v.sign_in(victim)


@pytest.mark.parametrize("permission, controls", [
    ("all_users.create_new_user", {"create"}),
    ("all_users.action.change_role", {"role"}),
    ("all_users.action.user_deactivation", {"deactivate"}),
    ("all_users.action.delete_user", {"delete"}),
])
def test_each_control_needs_its_own_permission(console, browser, make_user, permission, controls):
    holder = make_user("holder", permissions=[permission])
    make_user("other")
    b = browser()
    b.sign_in(holder)
    assert "Users" in b.links()
    b.follow("Users")
    b.heading("Users")
    other = row(b, "other")
    shown = set()
    if b.driver.find_elements(By.XPATH, "//main//button[normalize-space()='Create user']"):
        shown.add("create")
    if other.find_elements(By.TAG_NAME, "select"):
        shown.add("role")
    if other.find_elements(By.XPATH, ".//button[normalize-space()='Deactivate']"):
        shown.add("deactivate")
    if other.find_elements(By.XPATH, ".//button[normalize-space()='Delete']"):
        shown.add("delete")
    assert shown == controls
    # Without the role select the role is written out.
    if "role" not in controls:
        assert "role of other" in row_text(b, "other")


def test_a_long_list_is_paged_filtered_and_live(console, browser, make_user):
    role = add_role(console.db, name="Staff")
    hashed = bcrypt_hash("secret-pw")
    values, args = [], []
    for n in range(1, 301):
        values.append("(%s, %s, '', %s, %s, %s, 0, NOW(3), NOW(3))")
        args += [str(uuid.uuid4()), role, f"user{n:03d}", f"user{n:03d}@example.test", hashed]
    console.db.execute("INSERT INTO users (id, role_id, avatar, username, email, password, deactivated,"
                       " updated_at, created_at) VALUES " + ", ".join(values), args)
    a = browser()
    a.sign_in(console.admin)
    a.go("/admin/users")
    a.wait_text("301 users.")
    a.wait_text("Page 1 of 7")
    assert listed_names(a)[:3] == ["admin", "user001", "user002"]
    assert len(listed_names(a)) == 50
    a.click("Next")
    a.wait(lambda d: listed_names(a)[0] == "user050", "the second page")

    a.fill("Filter users", "user12")
    a.wait(lambda d: listed_names(a) == [f"user{n}" for n in range(120, 130)], "the filtered list")
    a.wait_text("10 users of 301 match.")
    assert a.driver.execute_script("return document.querySelector('main nav.pager').hidden") is True

    # Presence of a user on the page shows in its row; a new user that matches the filter joins it.
    late = make_user("user12z")
    a.wait_text("10 users of 301 match.")
    s = browser()
    s.sign_in(late)
    # The user was inserted directly, so no message announced it: the page shows it after a read.
    a.open("/admin/users")
    a.fill("Filter users", "user12")
    a.wait(lambda d: "Online" in row_text(a, "user12z"), "the new user shows online")
    s.click("Sign out")
    a.wait(lambda d: "Last seen" in row_text(a, "user12z"), "the new user shows last seen")
    a.fill("Filter users", "Staff")
    a.wait_text("300 users of 302 match.")


def test_a_refused_role_change_shows_the_stored_role_again(console, browser, make_user):
    holder = make_user("holder", permissions=["all_users.action.change_role"])
    other = make_user("other")
    add_role(console.db, name="Auditors", sorting_order=1)
    b = browser()
    b.sign_in(holder)
    b.go("/admin/users")
    # The rows may be drawn again as the page's reads arrive: the select is looked up at each check.
    b.wait(lambda d: Select(b.field("Role of other")).first_selected_option.text == "role of other",
           "the select shows the user's role")
    # The permission is withdrawn behind the page's back: the server refuses the command.
    console.db.execute("DELETE FROM role_permissions WHERE role_id = %s", (holder.role_id,))
    b.choose("Role of other", "Auditors")
    b.wait_text("You may not do this")
    b.wait(lambda d: Select(b.field("Role of other")).first_selected_option.text == "role of other",
           "the select shows the stored role")
    assert console.db.query("SELECT role_id FROM users WHERE id = %s", (other.id,))[0]["role_id"] == other.role_id
