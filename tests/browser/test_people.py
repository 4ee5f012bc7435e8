"""Browser tests of the "Online users" and "Notifications" pages and the top bar's notification bell:
everything arrives live over the socket, from other browsers, other sessions and plain HTTP calls."""

import asyncio
import json
import struct
import zlib

import websockets
from selenium.webdriver.common.by import By


def notify(console, token, user_id, title, type_=3):
    answer = console.http("POST", "/v1/notifications", token=token,
                          json={"Type": type_, "UserIds": [user_id], "Title": title})
    assert answer.status_code == 200, (answer.status_code, answer.text)


def bell(b):
    """The bell's visible count ("" when none) and its accessible name."""
    return tuple(b.driver.execute_script(
        "const bell = document.querySelector('header a.bell');"
        "return [bell.querySelector('.badge').innerText, bell.getAttribute('aria-label')];"))


def wait_bell(b, count):
    shown = str(count) if count else ""
    return b.wait(lambda d: bell(b) == (shown, f"Notifications: {count} unread"), f"bell shows {count}")


def titles(b):
    """The titles listed on the notifications page, top to bottom."""
    return b.driver.execute_script(
        "return [...document.querySelectorAll('li.notification .notification-title')].map((e) => e.innerText);")


def wait_titles(b, expected):
    return b.wait(lambda d: titles(b) == expected, f"the list {expected}, not {titles(b)}")


def delete_button(b, title):
    row = b.driver.find_element(
        By.XPATH, f"//li[contains(@class,'notification')][.//p[normalize-space()='{title}']]")
    return row.find_element(By.XPATH, ".//button[normalize-space()='Delete']")


def stored_count(console, user_id):
    return console.db.query("SELECT COUNT(*) AS n FROM notifications WHERE user_id = %s", (user_id,))[0]["n"]


def send_commands(console, token, messages):
    """Sends socket commands from a connection of the session `token`, then closes it."""
    async def run():
        async with websockets.connect(f"{console.server.ws_url}?auth={token}", open_timeout=10,
                                      close_timeout=2) as ws:
            for cmd, body in messages:
                await ws.send(json.dumps({"Cmd": cmd, "Body": body}))
            await asyncio.sleep(0.5)
    asyncio.run(run())


def assert_accessible(b):
    violations = b.axe()
    assert violations == [], violations


def test_notifications_arrive_live_page_and_are_deleted_one_and_all(console, browser):
    admin = console.admin
    token = console.login(admin.username, admin.password)
    a = browser()
    a.sign_in(admin)
    a.go("/notifications")
    a.heading("Notifications")
    a.wait_text("You have no notifications.")
    wait_bell(a, 0)
    assert not a.button("Delete all").is_enabled()

    # One over HTTP shows in the bell and on the open page, its markup as text.
    notify(console, token, admin.id, "<b>Backup</b> finished")
    wait_titles(a, ["<b>Backup</b> finished"])
    wait_bell(a, 1)
    assert a.driver.find_elements(By.CSS_SELECTOR, "li.notification b") == []

    # Twelve: the first page holds the newest ten, newest first; the page after, the rest.
    for n in range(2, 13):
        notify(console, token, admin.id, f"Report {n:02d}")
    wait_bell(a, 12)
    newest_ten = [f"Report {n:02d}" for n in range(12, 2, -1)]
    wait_titles(a, newest_ten)
    a.wait_text("Page 1 of 2")
    a.click("Next")
    wait_titles(a, ["Report 02", "<b>Backup</b> finished"])
    a.click("Previous")
    wait_titles(a, newest_ten)

    # After a reload the bell reads the stored count.
    a.open("/notifications")
    wait_titles(a, newest_ten)
    wait_bell(a, 12)

    # A second session of the same user sees deletions made in the first one.
    b = browser()
    b.sign_in(admin)
    b.go("/notifications")
    wait_titles(b, newest_ten)
    wait_bell(b, 12)

    delete_button(a, "Report 07").click()
    after_delete = [t for t in newest_ten if t != "Report 07"] + ["Report 02"]
    for page in (a, b):
        wait_titles(page, after_delete)
        wait_bell(page, 11)
    assert stored_count(console, admin.id) == 11
    # The keyboard focus stays in the list, on the row that took the deleted one's place.
    assert a.driver.switch_to.active_element.get_attribute("aria-describedby") == \
        delete_button(a, "Report 06").get_attribute("aria-describedby")

    # The server announces a deletion also when it deleted nothing: deleting one twice lowers the
    # bell by one.
    row_id = console.db.query("SELECT id FROM notifications WHERE title = 'Report 12'")[0]["id"]
    send_commands(console, token, [(25, {"notificationId": row_id}), (25, {"notificationId": row_id})])
    for page in (a, b):
        wait_titles(page, after_delete[1:] + ["<b>Backup</b> finished"])
        wait_bell(page, 10)

    a.screenshot("notifications")
    assert_accessible(a)

    # "Delete all" asks first; cancelling keeps everything.
    a.click("Delete all")
    a.heading("Delete all notifications?", level=2)
    assert_accessible(a)
    a.click("Cancel")
    a.wait(lambda d: not d.find_elements(By.CSS_SELECTOR, "dialog[open]"), "the dialog closes")
    assert stored_count(console, admin.id) == 10
    a.click("Delete all")
    a.click("Delete all")  # the dialog's button
    for page in (a, b):
        page.wait_text("You have no notifications.")
        wait_bell(page, 0)
    assert stored_count(console, admin.id) == 0
    b.open("/notifications")
    b.wait_text("You have no notifications.")
    wait_bell(b, 0)


def png(rgb):
    """A 2x2 PNG of one colour."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\x00" + bytes(rgb) * 2 for _ in range(2))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 2, 2, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def user_rows(b, section):
    """(username, presence) of the users listed under "Online now" or "Offline", in order."""
    return [tuple(row) for row in b.driver.execute_script("""
        const heading = [...document.querySelectorAll("main h2")].find((e) => e.innerText.startsWith(arguments[0] + " ("));
        const list = heading ? heading.nextElementSibling : null;
        return [...(list ? list.querySelectorAll("li[data-user-id]") : [])].map((item) =>
          [item.querySelector(".user-name").innerText, item.querySelector(".presence").innerText]);
        """, section)]


def wait_users(b, section, predicate, what):
    return b.wait(lambda d: predicate(user_rows(b, section)), f"{section}: {what} (now {user_rows(b, section)})")


def names(rows):
    return [name for name, _ in rows]


def test_online_users_follow_sign_in_sign_out_avatars_and_deactivation_live(console, browser, make_user):
    dora = make_user("dora")
    make_user("frank")
    make_user("eve", deactivated=True)
    a = browser()
    a.sign_in(console.admin)

    # Dora comes online while the admin is on another page: the page reads presence when it opens.
    b = browser()
    b.sign_in(dora)
    a.go("/users")
    a.heading("Online users")
    wait_users(a, "Online now", lambda rows: rows == [("admin (you)", "Online"), ("dora", "Online")],
               "admin and dora")
    assert user_rows(a, "Offline") == [("frank", "Not seen yet")]
    a.wait_text("1 deactivated user is not listed.")
    assert "eve" not in a.text()

    # A new avatar shows on the list without reload.
    dora_token = console.login(dora.username, dora.password)
    answer = console.http("POST", "/v1/user/avatar", token=dora_token,
                          files={"file": ("me.png", png((200, 40, 40)), "image/png")})
    assert answer.status_code == 200, answer.text
    a.wait(lambda d: d.execute_script(
        "const img = document.querySelector(`li[data-user-id='${arguments[0]}'] .avatar img`);"
        "return img && img.complete && img.naturalWidth;", dora.id) == 2, "dora's new avatar")

    # Signing out in the other browser: offline at once, last seen now, first of the offline users.
    b.click("Sign out")
    wait_users(a, "Offline", lambda rows: names(rows) == ["dora", "frank"], "dora, then frank")
    dora_presence = user_rows(a, "Offline")[0][1]
    assert dora_presence.startswith("Last seen ") and dora_presence != "Last seen —", dora_presence
    assert user_rows(a, "Online now") == [("admin (you)", "Online")]
    a.screenshot("online-users")
    assert_accessible(a)

    # Back online; then deactivated by the admin: her page ends, and she leaves the list.
    b.sign_in(dora)
    wait_users(a, "Online now", lambda rows: names(rows) == ["admin (you)", "dora"], "dora online again")
    admin_token = console.login(console.admin.username, console.admin.password)
    send_commands(console, admin_token, [(14, {"UserId": dora.id, "Deactivation": True})])
    b.wait_text("Your session has ended. Please sign in again.")
    a.wait_text("2 deactivated users are not listed.")
    assert names(user_rows(a, "Online now")) == ["admin (you)"]
    assert names(user_rows(a, "Offline")) == ["frank"]


def test_online_users_lists_show_the_first_hundred_and_show_more_adds_the_next(console, browser):
    # 150 users who were never seen: the offline list holds them by name, the first 100 shown.
    role = console.db.query("SELECT role_id FROM users WHERE username = 'admin'")[0]["role_id"]
    usernames = [f"user{n:03d}" for n in range(1, 151)]
    with console.db.connect() as conn, conn.cursor() as cur:
        cur.executemany(
            "INSERT INTO users (id, role_id, avatar, username, email, password, deactivated, updated_at, created_at)"
            " VALUES (UUID(), %s, '', %s, CONCAT(%s, '@example.test'), 'not-a-hash', 0, NOW(3), NOW(3))",
            [(role, name, name) for name in usernames])
        conn.commit()
    a = browser()
    a.sign_in(console.admin)
    a.go("/users")
    a.heading("Offline (150)", level=2)
    wait_users(a, "Offline", lambda rows: names(rows) == usernames[:100], "the first 100 by name")
    a.wait_text("50 more not shown.")
    more = a.button("Show more offline users")
    assert a.driver.find_element(By.XPATH, "//button[@aria-label='Show more online users']").is_displayed() is False

    more.click()
    wait_users(a, "Offline", lambda rows: names(rows) == usernames, "all 150")
    a.wait_gone("more not shown.")
    assert not more.is_displayed()
