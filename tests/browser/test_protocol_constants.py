"""The console's command and message numbers (web/console/protocol.js) are those of the protocol
reference (docs/socket-protocol.md), which a unit test keeps in line with the server's command table."""

import json
import pathlib
import re
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
REFERENCE = ROOT / "docs" / "socket-protocol.md"
PROTOCOL_JS = ROOT / "web" / "console" / "protocol.js"


def reference_tables():
    """{"Inbound": {name: number}, "Outbound": {name: number}} from the reference's two tables."""
    tables, current = {}, None
    for line in REFERENCE.read_text().splitlines():
        if line.startswith("## "):
            current = {"## Inbound commands": "Inbound", "## Outbound messages": "Outbound"}.get(line.strip())
            if current:
                tables[current] = {}
            continue
        row = re.match(r"\|\s*(\d+)\s*\|\s*`(\w+)`\s*\|", line)
        if current and row:
            number, name = int(row.group(1)), row.group(2)
            assert name not in tables[current], f"{name} twice in the {current} table"
            tables[current][name] = number
    return tables


def console_constants():
    """Inbound and Outbound as protocol.js exports them, read by importing the module in Node."""
    node = shutil.which("node")
    if node is None:
        pytest.fail("node is missing (it comes with node-typescript): run scripts/setup.sh")
    script = ("const m = await import(process.argv[1]);"
              "console.log(JSON.stringify({Inbound: m.Inbound, Outbound: m.Outbound}));")
    done = subprocess.run([node, "--input-type=module", "-e", script, PROTOCOL_JS.as_uri()],
                          capture_output=True, text=True, timeout=30, stdin=subprocess.DEVNULL)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def test_the_reference_has_both_tables_filled():
    tables = reference_tables()
    # A change of the reference's layout must not turn this file's main test into a comparison of
    # nothing: the two tables have a known shape.
    assert tables["Inbound"]["ReceivedCmdStartGroupTasks"] == 1
    assert tables["Outbound"]["SentCmdTaskLocked"] == 16
    assert len(tables["Inbound"]) >= 25 and len(tables["Outbound"]) >= 40


@pytest.mark.parametrize("direction", ["Inbound", "Outbound"])
def test_protocol_js_names_exactly_the_reference_numbers(direction):
    expected = reference_tables()[direction]
    actual = console_constants()[direction]
    assert actual is not None, f"protocol.js exports no {direction}"
    missing = {name: n for name, n in expected.items() if name not in actual}
    extra = {name: n for name, n in actual.items() if name not in expected}
    wrong = {name: (actual[name], n) for name, n in expected.items() if name in actual and actual[name] != n}
    assert (missing, extra, wrong) == ({}, {}, {}), (
        f"{direction}: missing from protocol.js {missing}; not in the reference {extra}; "
        f"wrong numbers (protocol.js, reference) {wrong}")
