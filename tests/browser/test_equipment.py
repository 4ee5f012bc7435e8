"""The equipment page in a real browser: a stock item's picture and documentation (create and edit
with notes and pictures), the machine list with its filters, and what the page says when the
inventory service is not configured or fails. The inventory service is the e2e tests' fake."""

import json
import struct
import zlib

import pytest
from selenium.webdriver.support.select import Select

from fake_inventory import inventory, unreachable_url  # noqa: F401  (fixture)

VIEW, CREATE, EDIT = ("equipment_documentation.view", "equipment_documentation.create",
                      "equipment_documentation.edit")


def png(width, height, rgb):
    """A PNG picture of one colour."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\x00" + bytes(rgb) * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def entry(part, notes="", status=10, name=""):
    """A stock entry as the inventory service lists it."""
    return {"pk": part * 100, "notes": notes, "status": status, "part": part, "quantity": 1.0,
            "part_detail": {"pk": part, "name": name, "thumbnail": "", "IPN": "ipn"}}


def loaded_pictures(b, css):
    """The src of every <img> matching `css` that the browser has loaded and can show."""
    return b.driver.execute_script(
        "return [...document.querySelectorAll(arguments[0])]"
        "  .filter((i) => i.complete && i.naturalWidth > 0).map((i) => new URL(i.src).pathname);", css)


def assert_accessible(b):
    assert b.axe() == []


def documentation_rows(db, stock="42"):
    return db.query("SELECT * FROM equipment_documentations WHERE stock_item_id = %s ORDER BY created_at",
                    (stock,))


def folder_files(console, doc_id):
    return sorted(p.name for p in (console.public_dir / "equipmentdocumentation" / doc_id).iterdir())


def test_document_a_stock_item_with_notes_and_pictures(start_console, make_user, browser, inventory,  # noqa: F811
                                                       tmp_path):
    inventory.items["42"] = {"pk": 42, "part_detail": {"name": "Lathe", "thumbnail": "media/lathe.png"}}
    inventory.files["/media/lathe.png"] = png(40, 30, (200, 120, 20))
    console = start_console(env=inventory.env())
    tech = make_user("tech", permissions=[VIEW, CREATE, EDIT])
    viewer = make_user("viewer", permissions=[VIEW])
    first = tmp_path / "front.png"
    first.write_bytes(png(20, 20, (10, 90, 200)))
    second = tmp_path / "back.jpg"  # announced as JPEG by its name; the server names it .jpeg
    second.write_bytes(png(12, 12, (0, 160, 60)))

    b = browser().sign_in(tech)
    b.follow("Equipment")
    b.heading("Equipment")
    b.fill("Stock item ID", "4x2")
    b.click("Open")
    b.wait_text("Enter the stock item's number (digits only).")
    b.fill("Stock item ID", "42")
    b.click("Open")
    b.heading("Stock item 42", level=2)
    assert b.route() == "#/equipment/42"
    b.wait_text("This stock item has no documentation yet.")
    b.wait(lambda d: loaded_pictures(b, "img.equipment-thumb") == ["/v1/equipment/thumbnail/42"], "the thumbnail")
    assert b.driver.find_element("css selector", "img.equipment-thumb").get_attribute("alt") == \
        "Picture of stock item 42"

    # Create: two notes, the first with a picture; text that looks like HTML stays text.
    b.click("New documentation")
    b.heading("New documentation", level=2)
    b.fill("Title", "Lathe <b>manual</b>")
    Select(b.field("Type")).select_by_visible_text("Maintenance")
    b.fill("Note 1 text", "Oil the <img src=x onerror=alert(1)> spindle\nevery week")
    b.field("Note 1 picture").send_keys(str(first))
    b.wait(lambda d: b.driver.execute_script(
        "return !!document.querySelector('dialog img[alt=\"Picture of note 1\"]')"), "the picture's preview")
    b.click("Add note")
    b.fill("Note 2 text", "Check the belt")
    b.screenshot("equipment-editor")
    assert_accessible(b)
    b.click("Save")
    b.heading("Lathe <b>manual</b>", level=4)
    assert b.driver.switch_to.active_element.text == "Lathe <b>manual</b>"  # the keyboard's place

    [row] = documentation_rows(console.db)
    notes = json.loads(row["notes"])
    assert (row["title"], row["type"], row["created_by_user_id"]) == ("Lathe <b>manual</b>", 2, tech.id)
    assert [n["Description"] for n in notes] == ["Oil the <img src=x onerror=alert(1)> spindle\nevery week",
                                                  "Check the belt"]
    assert notes[0]["Image"].endswith(".png") and notes[1]["Image"] == ""
    assert (console.public_dir / "equipmentdocumentation" / row["id"] / notes[0]["Image"]).read_bytes() == \
        first.read_bytes()
    stored = f"/equipmentdocumentation/{row['id']}/{notes[0]['Image']}"
    b.wait(lambda d: loaded_pictures(b, ".equipment-doc img") == [stored], "the note's picture")
    card = b.driver.find_element("css selector", ".equipment-doc").text
    assert "Maintenance" in card and "tech" in card and "Check the belt" in card
    assert "Oil the <img src=x onerror=alert(1)> spindle" in card
    assert b.driver.execute_script("return document.querySelectorAll('.equipment-doc img').length") == 1
    b.screenshot("equipment-item")
    assert_accessible(b)

    # Edit: new title and type, the first note loses its picture, the second gets one.
    b.click("Edit Lathe <b>manual</b>")
    b.heading("Edit documentation", level=2)
    assert b.field("Title").get_attribute("value") == "Lathe <b>manual</b>"
    assert b.field("Note 2 text").get_attribute("value") == "Check the belt"
    b.fill("Title", "Lathe manual, 2nd edition")
    Select(b.field("Type")).select_by_visible_text("Repair")
    b.click("Remove picture of note 1")
    b.field("Note 2 picture").send_keys(str(second))
    b.wait(lambda d: b.driver.execute_script(
        "return !!document.querySelector('dialog img[alt=\"Picture of note 2\"]')"), "the new picture's preview")
    b.click("Save")
    b.heading("Lathe manual, 2nd edition", level=4)

    [after] = documentation_rows(console.db)
    notes = json.loads(after["notes"])
    assert (after["id"], after["type"]) == (row["id"], 3)
    assert notes[0]["Image"] == "" and notes[1]["Image"].endswith(".jpeg")
    assert folder_files(console, row["id"]) == [notes[1]["Image"]]
    b.wait(lambda d: loaded_pictures(b, ".equipment-doc img") ==
           [f"/equipmentdocumentation/{row['id']}/{notes[1]['Image']}"], "the edited note's picture")

    # Three newer ones push it to the second page (three a page, newest first). A user who may only
    # view pages through them and sees no button that changes anything.
    for n in range(3):
        console.db.execute("INSERT INTO equipment_documentations (id, stock_item_id, type, title, notes,"
                           " created_by_user_id, created_at, updated_at) VALUES (UUID(), '42', 9, %s, 'null', %s,"
                           " DATE_ADD(NOW(3), INTERVAL %s MINUTE), NOW(3))", (f"Newer {n}", tech.id, n + 1))
    v = browser().sign_in(viewer)
    v.go("#/equipment/42")
    v.wait_text("Page 1 of 2")
    assert [e.text for e in v.driver.find_elements("css selector", ".equipment-doc h4")] == \
        ["Newer 2", "Newer 1", "Newer 0"]
    assert "Type 9" in v.text()  # a type number the console has no name for
    v.click("Next page")
    v.heading("Lathe manual, 2nd edition", level=4)
    v.wait(lambda d: len(loaded_pictures(v, ".equipment-doc img")) == 1, "the picture")
    buttons = v.driver.execute_script(
        "return [...document.querySelectorAll('main button')].map((e) => e.textContent.trim())")
    assert buttons == ["Open", "Previous page", "Next page"]  # no "New documentation", no "Edit"


def test_machines_at_a_location_with_filters(start_console, make_user, browser, inventory):  # noqa: F811
    inventory.stock["5"] = [entry(7, "hall A", 10, "Lathe"), entry(8, name="Mill"), entry(7, "hall B", 50, "Lathe"),
                            entry(9, name="Press")]
    start_console(env=inventory.env())
    b = browser().sign_in(make_user("tech", permissions=[VIEW]))
    b.go("#/equipment")

    def machines():
        return b.driver.execute_script(
            "return [...document.querySelectorAll('.equipment-machines tbody tr')]"
            "  .map((r) => [...r.cells].map((c) => c.textContent))")

    b.fill("Location ID", "5")
    b.click("Show machines")
    b.wait_text("4 machines at location 5")
    assert machines() == [["Lathe", "7", "10", "hall A"], ["Mill", "8", "10", "—"], ["Lathe", "7", "50", "hall B"],
                          ["Press", "9", "10", "—"]]

    b.fill("Only these part IDs", "7, 9")
    b.fill("Leave out these part IDs", "9")
    b.click("Show machines")
    b.wait_text("2 machines at location 5")
    assert [row[0] + " " + row[3] for row in machines()] == ["Lathe hall A", "Lathe hall B"]
    assert inventory.requests[-1]["query"]["location"] == ["5"]
    b.screenshot("equipment")
    assert_accessible(b)

    asked = len(inventory.requests)
    b.fill("Leave out these part IDs", "nine")
    b.click("Show machines")
    b.wait_text("Enter part IDs (numbers) separated by commas.")
    assert len(inventory.requests) == asked

    # The filter is kept for the next visit in this tab, and the list is shown again.
    b.go("#/equipment/42")
    b.heading("Stock item 42", level=2)
    b.go("#/equipment")
    b.wait_text("2 machines at location 5")
    assert b.field("Only these part IDs").get_attribute("value") == "7, 9"

    b.fill("Only these part IDs", "")
    b.fill("Leave out these part IDs", "")
    b.fill("Location ID", "6")
    b.click("Show machines")
    b.wait_text("No machines at location 6.")


@pytest.mark.parametrize("case, item_message, machines_message", [
    ("not configured", "The inventory service is not configured or the server cannot use it",
     "The machine list is not available"),
    ("unreachable", "The inventory service cannot be reached right now, so stock item 42 cannot be checked.",
     "The machine list is not available"),
    ("token refused", "The inventory service refused the server's access token",
     "The machine list is not available"),
    ("unknown item", "There is no stock item 42 in the inventory.", None),
])
def test_when_the_inventory_cannot_help(start_console, make_user, browser, inventory, case,  # noqa: F811
                                        item_message, machines_message):
    env = inventory.env()
    if case == "not configured":
        env["STORIX_API_BASE"] = ""
    elif case == "unreachable":
        env["STORIX_API_BASE"] = unreachable_url()
    elif case == "token refused":
        env["STORIX_API_TOKEN"] = "not-the-token"
    start_console(env=env)
    b = browser().sign_in(make_user("tech", permissions=[VIEW, CREATE, EDIT]))

    b.go("#/equipment/42")
    b.wait_text(item_message)
    b.wait_text("No picture available")
    assert b.driver.execute_script("return document.querySelectorAll('img.equipment-thumb').length") == 0
    # Nothing can be documented for an item the inventory does not confirm.
    assert "New documentation" not in b.text()
    if case == "not configured":
        b.screenshot("equipment-not-configured")
        assert_accessible(b)

    if machines_message:
        b.go("#/equipment")
        b.fill("Location ID", "5")
        b.click("Show machines")
        b.wait_text(machines_message)
