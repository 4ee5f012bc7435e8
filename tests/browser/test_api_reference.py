"""The API reference page (/swagger/): it draws every operation of swagger/openapi.json from the
document itself, its anchors lead somewhere, it asks nothing of another origin, and the WebSocket
protocol reference it links is served beside it."""

import json
import pathlib
import shutil

ROOT = pathlib.Path(__file__).resolve().parents[2]


def install_reference(public_dir):
    """The reference as scripts/run.sh installs it: swagger/ flat, with docs/socket-protocol.md beside it."""
    target = public_dir / "swagger"
    target.mkdir(parents=True, exist_ok=True)
    for source in [*sorted((ROOT / "swagger").iterdir()), ROOT / "docs" / "socket-protocol.md"]:
        shutil.copy(source, target / source.name)


def test_the_page_draws_every_operation_and_record(console, browser):
    install_reference(console.public_dir)
    document = json.loads((ROOT / "swagger" / "openapi.json").read_text(encoding="utf-8"))
    want = sorted(f"{method.upper()} {path}" for path, item in document["paths"].items() for method in item
                  if method in ("get", "put", "post", "delete", "patch"))

    b = browser(console.url + "/swagger")
    b.open()
    b.heading("OpsDesk server API")
    b.wait(lambda d: d.execute_script("return document.querySelectorAll('article.op').length") == len(want),
           "every operation drawn")
    drawn = b.driver.execute_script(
        "return [...document.querySelectorAll('article.op h3')]"
        "  .map((h) => h.querySelector('.method').textContent + ' ' + h.querySelector('code').textContent)")
    assert sorted(drawn) == want
    records = b.driver.execute_script("return [...document.querySelectorAll('article.record h3 code')]"
                                      "  .map((c) => c.textContent)")
    assert records == list(document["components"]["schemas"])

    # A route's card shows its access, parameters and answers as the document gives them.
    card = b.driver.find_element("id", "op-GetGroupTaskSteps").text
    for expected in ("session (X-Authorization header) or apiKey (X-Api-Key header)", "groupTaskId", "401", "503",
                     "GetGroupTaskStepsResponse"):
        assert expected in card, expected
    assert "Access: open" in b.driver.find_element("id", "op-UserLogin").text

    dangling = b.driver.execute_script(
        "return [...document.querySelectorAll('a[href^=\"#\"]')].map((a) => a.getAttribute('href').slice(1))"
        "  .filter((id) => !document.getElementById(decodeURIComponent(id)))")
    assert dangling == []
    assert b.foreign_requests() == []
    assert b.axe() == []

    link = b.link("WebSocket protocol (/ws)").get_attribute("href")
    served = console.http("GET", "/swagger/" + link.rsplit("/", 1)[-1])
    assert served.status_code == 200
    assert served.text == (ROOT / "docs" / "socket-protocol.md").read_text(encoding="utf-8")
    b.screenshot("api-reference")
