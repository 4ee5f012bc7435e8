"""The shell around every page: the connection state, reconnecting after the server went away, and
reading again what changed while the tab could not hear about it."""

import uuid


def test_reconnects_after_a_restart_and_reads_again_what_it_missed(console, browser, start_server, fresh_db):
    page = browser()
    page.sign_in(console.admin)
    page.wait_text("Connected")
    page.go("#/notifications")
    page.heading("Notifications")

    port, workdir = console.server.port, console.server.workdir
    assert console.server.stop() == 0
    page.wait_text("Connection lost. Reconnecting…")
    page.wait_text("Disconnected")

    # Stored while the server is down: no socket message will ever announce it.
    fresh_db.execute(
        "INSERT INTO notifications (id, type, user_id, title, created_at) VALUES (%s, 1, %s, %s, NOW(3))",
        (str(uuid.uuid4()), console.admin.id, "Stored while you were away"))

    start_server(db=fresh_db, workdir=workdir, write_env=False, env={"PORT": str(port)})
    page.wait_gone("Connection lost. Reconnecting…", timeout=40)
    page.wait_text("Connected")
    # The page and the bell were read again after the reconnect.
    page.wait_text("Stored while you were away")
    page.wait(lambda d: d.execute_script(
        "return document.querySelector('a.bell').getAttribute('aria-label')") == "Notifications: 1 unread",
        "the bell counts the notification stored while disconnected")
    # Still the same session: nothing asked the user to sign in again.
    assert page.route() == "#/notifications"
