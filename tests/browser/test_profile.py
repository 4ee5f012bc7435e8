"""The profile page in a real browser: API keys (shown once, used over HTTP, counted live, deleted),
account changes with the server's answers, the picture upload, and signing out another session."""

import struct
import zlib

from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
MAX_AVATAR_BYTES = 5242880
SESSION_ENDED = "Your session has ended. Please sign in again."


def png(width, height, rgb):
    """A valid PNG of one colour."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    rows = b"".join(b"\0" + bytes(rgb) * width for _ in range(height))
    return (PNG_SIGNATURE + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def open_profile(b):
    b.go("/profile")
    b.heading("Profile")
    b.wait(lambda d: d.find_elements(By.CSS_SELECTOR, ".profile-sessions tbody tr"), "the session list")
    return b


def key_row(b, name):
    return b.wait(lambda d: d.find_elements(
        By.XPATH, f"//table[contains(@class,'profile-keys')]//tbody/tr[td[normalize-space()='{name}']]"),
        f"the key {name!r} in the list")[0]


def session_rows(b):
    return b.driver.find_elements(By.CSS_SELECTOR, ".profile-sessions tbody tr")


def screenshot_of(b, selector, name):
    """Screenshots with the element in the middle of the window, at both widths."""
    b.driver.execute_script(
        "window.profileShow = () => document.querySelector(arguments[0])?.scrollIntoView({block: 'center'});"
        "profileShow(); window.addEventListener('resize', profileShow);", selector)
    try:
        b.screenshot(name)
    finally:
        b.driver.execute_script("window.removeEventListener('resize', window.profileShow)")


def no_serious_violations(b):
    violations = b.axe()
    assert violations == [], violations


def test_api_key_is_shown_once_counted_live_and_deleted(console, make_user, browser):
    user = make_user("keyholder", permissions=["user_profile.api_keys"])
    b = open_profile(browser().sign_in(user))

    b.fill("Key name", "nightly report")
    b.click("Create API key")
    key = b.wait(lambda d: b.field("New API key").get_attribute("value"), "the new key")
    assert len(key) == 36
    b.wait_text("it will not be shown again")
    row = key_row(b, "nightly report")
    assert key[:8] + "…" in row.text and key not in row.text

    # The key admits plain HTTP requests, and each use shows in the list as it happens.
    for _ in range(2):
        answer = console.http("GET", "/v1/user", api_key=key)
        assert answer.status_code == 200 and answer.json()["Username"] == "keyholder"
    b.wait(lambda d: key_row(b, "nightly report").find_element(By.CSS_SELECTOR, ".profile-uses").text == "2",
           "the usage count 2")
    screenshot_of(b, ".profile-newkey", "profile-new-key")
    no_serious_violations(b)

    # Shown once: after a reload the page holds only the key's beginning.
    b.open("/profile")
    key_row(b, "nightly report")
    assert key not in b.driver.page_source and key[:8] + "…" in b.text()
    b.screenshot("profile")

    # A live update keeps the keyboard where it was: on the row's "Delete", which Enter then presses.
    delete_button = ".//button[normalize-space()='Delete']"
    b.driver.execute_script("arguments[0].focus()", key_row(b, "nightly report").find_element(By.XPATH, delete_button))
    assert console.http("GET", "/v1/user", api_key=key).status_code == 200
    b.wait(lambda d: key_row(b, "nightly report").find_element(By.CSS_SELECTOR, ".profile-uses").text == "3",
           "the usage count 3")
    focused = b.driver.switch_to.active_element
    assert focused == key_row(b, "nightly report").find_element(By.XPATH, delete_button)
    focused.send_keys(Keys.ENTER)
    b.heading("Delete API key", level=2)
    b.click("Delete")  # the dialog's button
    b.wait_text("No API keys yet.")
    assert console.http("GET", "/v1/user", api_key=key).status_code == 401


def test_account_changes_show_the_servers_answers(console, make_user, browser, fresh_db):
    alice = make_user("alice")  # no permission: no API keys on her page
    make_user("bob")
    b = open_profile(browser().sign_in(alice))
    assert "Create API key" not in b.text() and "API keys" not in b.text()

    refusals = [  # (username, e-mail, sentence next to the field)
        ("bob", "alice@example.test", "This username is already taken. Choose another one."),
        ("alice", "bob@example.test", "This e-mail address is already used by another account."),
        ("a", "alice@example.test", "A username has 2 to 20 characters."),
    ]
    for username, email, sentence in refusals:
        b.fill("Username", username)
        b.fill("E-mail", email)
        b.click("Save changes")
        b.wait_text(sentence)
    no_serious_violations(b)
    assert fresh_db.query("SELECT username, email FROM users WHERE id = %s", (alice.id,)) == [
        {"username": "alice", "email": "alice@example.test"}]

    b.fill("E-mail", "alice@example.test")
    b.fill("Username", "alice2")
    b.click("Save changes")
    b.wait_text("Your changes have been saved.")
    b.wait(lambda d: d.find_element(By.CSS_SELECTOR, ".topbar [data-testid=username]").text == "alice2",
           "the new name in the top bar")

    b.fill("Current password", "not-my-password")
    b.fill("New password", "new-secret")
    b.fill("Repeat the new password", "new-secret")
    b.click("Change password")
    b.wait_text("The current password is wrong.")

    # A password change ends every session of the user: this tab's and another browser's.
    other = browser().sign_in("alice2", "secret-pw")
    b.fill("Current password", "secret-pw")
    b.fill("New password", "new-secret")
    b.fill("Repeat the new password", "new-secret")
    b.click("Change password")
    b.wait_text("Your password has been changed. Sign in with the new password.")
    other.wait_text(SESSION_ENDED)
    assert b.route() == "#/signin" and other.route() == "#/signin"
    b.sign_in("alice2", "new-secret")


def test_avatar_preview_upload_and_limits(console, make_user, browser, tmp_path):
    user = make_user("painter")
    b = open_profile(browser().sign_in(user))
    picker = b.field("New picture")

    too_large = tmp_path / "large.png"
    too_large.write_bytes(PNG_SIGNATURE + bytes(MAX_AVATAR_BYTES + 1 - len(PNG_SIGNATURE)))
    not_a_picture = tmp_path / "notes.txt"
    not_a_picture.write_text("not a picture")
    for path, sentence in [(too_large, "This file is too large: a picture may have at most 5 MB"),
                           (not_a_picture, "This file is not a PNG, JPEG or GIF picture.")]:
        picker.send_keys(str(path))
        b.wait_text(sentence)
        assert not b.button("Upload picture").is_enabled()

    picture = tmp_path / "me.png"
    picture.write_bytes(png(16, 16, (200, 40, 40)))
    picker.send_keys(str(picture))
    b.wait(lambda d: d.execute_script(
        "const img = document.querySelector('.profile-preview img'); return img && img.naturalWidth === 16"),
        "the preview")
    screenshot_of(b, ".profile-preview", "profile-picture-preview")
    b.click("Upload picture")
    b.wait_text("Your new picture is saved.")
    source = b.wait(lambda d: d.execute_script(
        "const img = document.querySelector('.topbar .avatar img');"
        "return img && img.complete && img.naturalWidth === 16 && img.getAttribute('src')"),
        "the new picture in the top bar")
    assert console.http("GET", source).content == picture.read_bytes()
    assert not b.driver.execute_script("return !!document.querySelector('.profile-preview img')")


def test_signing_out_another_session_returns_that_browser_to_sign_in(console, make_user, browser):
    user = make_user("traveller")
    a = browser().sign_in(user)
    a.open("/profile")  # a fresh load of the page: it finds its own session again
    a.wait_text("This tab")
    assert len(session_rows(a)) == 1

    b = browser().sign_in(user)
    a.wait(lambda d: len(session_rows(a)) == 2, "the second session in the list")
    screenshot_of(a, ".profile-sessions", "profile-sessions")
    others = [row for row in session_rows(a) if "This tab" not in row.text]
    assert len(others) == 1 and "Connected" in others[0].text
    others[0].find_element(By.XPATH, ".//button[normalize-space()='Sign out this session']").click()

    b.wait_text(SESSION_ENDED)
    assert b.route() == "#/signin"
    a.wait(lambda d: len(session_rows(a)) == 1, "one session left")
    assert "This tab" in session_rows(a)[0].text
    a.button("Sign out")
