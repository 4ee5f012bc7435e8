"""Signing in and out of the console, a session that ends elsewhere, and the navigation of a user
whose role holds nothing."""

import pytest

SESSION_ENDED = "Your session has ended. Please sign in again."
WRONG = "Wrong username or password"
DEACTIVATED = "This account is deactivated."


def current_section(b):
    """The navigation link marked as the current page, once the shell shows one."""
    return b.wait(lambda d: d.execute_script(
        "const a = document.querySelector('nav a[aria-current=page]'); return a && a.textContent.trim()"),
        "a current navigation link")


def on_signin_page(b):
    b.field("Username")
    b.field("Password")
    b.button("Sign in")
    assert b.session_token() is None


@pytest.mark.parametrize("case, password, message", [
    ("wrong password", "not-the-password", WRONG),
    ("unknown user", "secret-pw", WRONG),
    ("deactivated", "secret-pw", DEACTIVATED),
])
def test_a_refused_sign_in_says_why_and_stays(console, browser, make_user, case, password, message):
    make_user("carol", "secret-pw", deactivated=(case == "deactivated"))
    b = browser()
    b.open("/signin")
    b.fill("Username", "nobody-here" if case == "unknown user" else "carol")
    b.fill("Password", password)
    b.click("Sign in")
    b.wait_text(message)
    other = {WRONG, DEACTIVATED} - {message}
    assert not any(text in b.text() for text in other)
    on_signin_page(b)
    assert b.field("Username").get_attribute("value") == ("nobody-here" if case == "unknown user" else "carol")


def test_sign_in_shows_the_shell_and_sign_out_ends_the_session(console, browser):
    b = browser()
    b.open()
    # The fields are what password managers look for.
    assert b.field("Username").get_attribute("autocomplete") == "username"
    assert b.field("Password").get_attribute("autocomplete") == "current-password"
    assert b.field("Password").get_attribute("type") == "password"

    b.sign_in(console.admin)
    assert current_section(b) == "Group tasks"
    assert b.route() == "#/tasks"
    assert b.driver.find_element("css selector", "header").text.split("\n").count("admin") == 1
    token = b.session_token()
    assert console.http("GET", "/v1/user", token=token).status_code == 200

    # Loading the page again keeps the session of this tab.
    b.open("/tasks")
    b.button("Sign out")

    b.click("Sign out")
    b.wait(lambda d: b.route() == "#/signin", "the sign-in route")
    on_signin_page(b)
    assert SESSION_ENDED not in b.text()  # signing out is not an ended session
    assert console.http("GET", "/v1/user", token=token).status_code == 401

    # A page opened by its address after signing out asks for the sign-in.
    b.open("/profile")
    on_signin_page(b)


def end_by_http(console, b, b2):
    token = console.login("admin", console.admin.password)
    sessions = console.http("GET", "/v1/user/profile", token=token).json()["Sessions"]
    page = [s for s in sessions if "Chrome" in s["UserAgent"]]
    assert len(page) == 1, sessions
    assert console.http("DELETE", f"/v1/user/session/{page[0]['IdForDeletion']}", token=token).status_code == 200


def end_by_other_window(console, b, b2):
    # A second window of the same session (a duplicated tab copies sessionStorage) signs out.
    b2.open("/signin")
    b2.driver.execute_script("sessionStorage.setItem('opsdesk.session', arguments[0])", b.session_token())
    b2.open("/tasks")
    b2.click("Sign out")
    on_signin_page(b2)


@pytest.mark.parametrize("end", [end_by_http, end_by_other_window], ids=["http", "other-window"])
def test_a_session_ended_elsewhere_returns_to_the_sign_in(console, browser, end):
    b = browser()
    b.sign_in(console.admin)
    b2 = browser()
    end(console, b, b2)
    b.wait_text(SESSION_ENDED)
    assert b.route() == "#/signin"
    on_signin_page(b)
    # Signing in again works from there.
    b.sign_in(console.admin)
    assert current_section(b) == "Group tasks"


@pytest.mark.parametrize("permissions, links", [
    ([], ["Group tasks", "Online users", "Notifications", "Profile"]),
    (["equipment_documentation.view"], ["Group tasks", "Online users", "Notifications", "Profile", "Equipment"]),
])
def test_the_navigation_shows_only_what_the_role_allows(console, browser, make_user, permissions, links):
    user = make_user("nora", permissions=permissions)
    b = browser()
    b.sign_in(user)
    assert current_section(b) == "Group tasks"
    assert b.links("nav") == links
    # A page the role does not allow, opened by its address, is not shown.
    b.open("/equipment")
    b.button("Sign out")
    if "Equipment" in links:
        assert current_section(b) == "Equipment"
    else:
        b.heading("Not available")
        b.wait_text("You may not see this page.")
        b.link("Go to Group tasks")


def test_sign_in_page_is_accessible_and_loads_nothing_from_elsewhere(console, browser):
    b = browser()
    b.open("/signin")
    b.field("Username")
    assert b.foreign_requests() == []
    assert b.axe() == []
    b.screenshot("signin")
    b.fill("Username", "admin")
    b.fill("Password", "wrong")
    b.click("Sign in")
    b.wait_text(WRONG)
    assert b.axe() == []
    b.screenshot("signin-wrong-password")
