"""Browser test of the "Scanners" page: taking and releasing scanners, seen live in a second browser,
and the scanner of a deleted user released on both pages."""

import asyncio
import json

import websockets
from selenium.webdriver.common.action_chains import ActionChains

DOCK = "Dock <b>1</b>"  # markup in a name stays text


def used_by(b, scanner_id):
    """The "Used by" cell of a scanner's row as the page shows it (read in one go: rows are replaced
    whenever the user list changes)."""
    return b.driver.execute_script(
        "const cell = document.querySelector(`tr[data-scanner-id='${arguments[0]}'] td:nth-child(2)`);"
        "return cell ? cell.innerText : null;", scanner_id)


def wait_used_by(b, scanner_id, expected):
    return b.wait(lambda d: used_by(b, scanner_id) == expected,
                  f"{scanner_id} used by {expected!r}, not {used_by(b, scanner_id)!r}")


def stored_user(console, scanner_id):
    return console.db.query("SELECT used_by_user_id FROM scanners WHERE id = %s", (scanner_id,))[0]["used_by_user_id"]


def send_command(console, token, cmd, body):
    async def run():
        async with websockets.connect(f"{console.server.ws_url}?auth={token}", open_timeout=10,
                                      close_timeout=2) as ws:
            await ws.send(json.dumps({"Cmd": cmd, "Body": body}))
            await asyncio.sleep(0.5)
    asyncio.run(run())


def test_take_a_scanner_seen_live_elsewhere_release_it_and_a_deleted_users_scanner_frees(console, browser, make_user):
    sara = make_user("sara", permissions=["scanner.use_scanners"])
    tom = make_user("tom", permissions=["scanner.use_scanners"])
    console.db.execute(
        "INSERT INTO scanners (id, session, name, used_by_user_id, user_agent, last_used, registered_at) VALUES"
        " ('sc-dock', 'secret-1', %s, '', 'ua', '2026-03-04 05:06:07', NOW(3)),"
        " ('sc-gate', 'secret-2', 'Gate', %s, 'ua', NULL, NOW(3)),"
        " ('sc-shelf', 'secret-3', 'Shelf', '', 'ua', NULL, NOW(3))", (DOCK, tom.id))

    a = browser()
    a.sign_in(sara)
    a.follow("Scanners")
    a.heading("Scanners")
    a.wait_text("3 scanners, 1 in use.")
    assert a.driver.execute_script(
        "return [...document.querySelectorAll('tbody .scanner-name')].map((e) => e.innerText)") == [DOCK, "Gate", "Shelf"]
    wait_used_by(a, "sc-gate", "tom")
    wait_used_by(a, "sc-dock", "Nobody")

    admin = browser()
    admin.sign_in(console.admin)
    admin.go("/scanners")
    admin.heading("Scanners")
    wait_used_by(admin, "sc-dock", "Nobody")

    # Sara takes the dock scanner by keyboard: her row says "You", the admin's says her name, live.
    a.driver.execute_script("document.querySelector(\"tr[data-scanner-id='sc-dock'] button\").focus()")
    ActionChains(a.driver).send_keys(" ").perform()
    wait_used_by(a, "sc-dock", "You")
    wait_used_by(admin, "sc-dock", "sara")
    assert stored_user(console, "sc-dock") == sara.id
    a.wait_text("3 scanners, 2 in use, 1 by you.")
    # The focus stayed on the row: its remaining button is "Release".
    assert a.driver.execute_script("return document.activeElement.getAttribute('aria-label')") == f"Release {DOCK}"
    assert a.axe() == []
    a.screenshot("scanners")

    # The admin releases it; Sara's page follows.
    admin.click(f"Release {DOCK}")
    wait_used_by(admin, "sc-dock", "Nobody")
    wait_used_by(a, "sc-dock", "Nobody")
    assert stored_user(console, "sc-dock") == ""

    # Deleting Tom releases his scanner; both pages show it free and he is no longer named.
    token = console.login(console.admin.username, console.admin.password)
    send_command(console, token, 13, {"UserId": tom.id})
    for b in (a, admin):
        wait_used_by(b, "sc-gate", "Nobody")
        b.wait_text("3 scanners, 0 in use.")
    assert stored_user(console, "sc-gate") == ""
