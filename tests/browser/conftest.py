"""Fixtures of the browser tests: the real server with the web console installed, a real MariaDB, and
headless Chromium driven by Selenium.

Every fixture of the end-to-end tests is here too (fresh_db, start_server, log_manager, mariadb_ctl, ...;
documented in tests/e2e/e2e_fixtures.py), and so are the e2e helpers: `from helpers import db_user,
db_session, add_role, bcrypt_hash, http` (tests/e2e is on sys.path). scripts/test.sh runs these tests after
the end-to-end tests; tests that need a browser are skipped (with the reason) only when Chromium,
chromedriver or Selenium is missing, which scripts/setup.sh prevents.

Environment: that of the e2e tests (OPSDESK_BIN, OPSDESK_TEST_DB_*, OPSDESK_TEST_TIMEOUT), plus
    OPSDESK_AXE_JS        axe-core's axe.min.js (default .data/npm/node_modules/axe-core/axe.min.js,
                          installed there by scripts/setup.sh)
    OPSDESK_SCREENSHOTS   where screenshot() writes (default .data/screenshots; git-ignored)

Fixtures:
    console        the server started by start_console() with its defaults (most tests need nothing else)
    start_console  factory start_console(groups=True, env=None, dotenv=None, log_manager=None) -> Console:
                   a server on this test's fresh_db whose public folder holds the console (installed by
                   scripts/install_console.sh) and whose groups folder a copy of examples/groups
                   (category "Examples", group "hello-report"); groups=False leaves it empty, a path copies
                   that folder instead. env / dotenv / log_manager: as for start_server.
    Console        .server (the e2e Server), .url, .db (the fresh_db), .public_dir, .groups_dir (Paths),
                   .admin (User "admin" of the master role, which holds every permission),
                   .login(username, password) -> session token (over HTTP, as the sign-in page does),
                   .http(method, path, token=None, api_key=None, **requests_kw) -> requests.Response
                   (path below the server, e.g. "/v1/user"; the token goes in X-Authorization)
    make_user      factory make_user(username, password="secret-pw", permissions=(), deactivated=False,
                   email=None) -> User: a new role holding exactly `permissions` (e.g.
                   ["group_tasks.overview.Examples.view"]) and a user in it. Call it after the server has
                   started (it created the tables): take `console` first.
    User           .id, .username, .password, .role_id
    browser        factory browser(url=None) -> Browser: a new headless Chromium (1280x800, a profile of its
                   own, so sessionStorage and cookies are per browser; several may be open at once) for
                   the console last started in this test (none yet: the `console` fixture's). At
                   teardown every browser is closed and the test fails if a page had a JavaScript error
                   (an uncaught exception or console.error) that the test did not allow.
    Browser        .driver (the Selenium WebDriver), .url (the console's), and, waiting up to `timeout`
                   seconds (default 10) where they look for something:
        open(hash="")               load the console at "#"+hash ("/tasks", "#/tasks" and "" work),
                                    a fresh page load each time (the tab keeps its sessionStorage)
        go(hash)                    change location.hash only, as following a link does
        sign_in(username, password) open "#/signin", fill "Username" and "Password", press "Sign in",
                                    wait for the "Sign out" button; sign_in(user) takes a User
        field(label)                the visible control labelled `label` (<label> text, aria-label or
                                    aria-labelledby; whitespace-normalised, exact)
        fill(label, text)           clear that control and type `text`
        button(text) / link(text)   the visible <button> (or role=button, input[type=submit]) / <a>
                                    whose text or aria-label is `text`
        click(text)                 button(text), scrolled to the middle of the view, clicked
        heading(text=None, level=1) the visible heading of that level with that text (any text: None)
        links(within="nav")         the texts of the visible links in the first element matching the CSS
                                    selector `within`
        wait_text(text)             waits until the page's visible text contains `text`; returns True
        wait_gone(text)             waits until it no longer does
        wait(condition, message)    waits until condition(driver) is truthy and returns its value
        text()                      the page's visible text (document.body.innerText)
        route()                     the current location.hash
        session_token()             the token the console keeps in sessionStorage (None when signed out)
        screenshot(name)            writes <name>-1280x800.png and <name>-390.png under
                                    .data/screenshots/ and returns both paths; fails when the page is
                                    wider than 390 px at 390 px (horizontal scrolling); the page is
                                    at 1280x800 and its scroll position again afterwards
        axe()                       runs axe-core on the page; returns its serious and critical
                                    violations as dicts {id, impact, help, nodes: [CSS targets]}
        foreign_requests()          URLs this page load asked for outside the console's origin
        js_errors()                 JavaScript errors so far (uncaught exceptions, console.error)
        allow_js_error(substring)   errors containing `substring` do not fail the test
        console_log()               everything the page logged so far (dicts: level, source, message)
    A helper that finds nothing in time raises chromium.BrowserError (an AssertionError) with the
    page's visible text. chromium.launch(url, profile_dir) starts a Browser outside pytest (bench/web).
    Modal dialogs: while a modal <dialog> is open, field/button/link/heading look inside the topmost one
    first, as a person can only use that dialog then.

Example:
    def test_a_viewer_sees_the_example_category(console, browser, make_user):
        viewer = make_user("vera", permissions=["group_tasks.overview.Examples.view"])
        b = browser()
        b.sign_in(viewer)
        b.follow("Examples")
        b.heading("Examples")
        assert b.axe() == []
        b.screenshot("category-viewer")
    A file the page links to is fetched by the test itself: console.http("GET", <the link's path>).
"""

import pathlib
import shutil
import subprocess
import sys
from dataclasses import dataclass

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
sys.path.insert(0, str(ROOT / "tests" / "browser"))

import chromium  # noqa: E402
from e2e_fixtures import (  # noqa: E402,F401  (the e2e fixtures, used here and by the tests)
    _servers, fresh_db, log_manager, mariadb_ctl, pytest_runtest_protocol, start_server, test_db_server)
from helpers import add_role, b64, db_user, http  # noqa: E402


# ----------------------------------------------------------------------------------------- server

@dataclass
class User:
    id: str
    username: str
    password: str
    role_id: str


class Console:
    def __init__(self, server, db):
        self.server, self.db, self.url = server, db, server.url
        self.public_dir = server.workdir / "public"
        self.groups_dir = server.workdir / "groupTasks" / "groups"
        admin_id = db.query("SELECT id, role_id FROM users WHERE username = 'admin'")[0]
        self.admin = User(admin_id["id"], "admin", server.master_password, admin_id["role_id"])

    def http(self, method, path, token=None, api_key=None, **kw):
        headers = dict(kw.pop("headers", None) or {})
        if token is not None:
            headers["X-Authorization"] = token
        if api_key is not None:
            headers["X-Api-Key"] = api_key
        return http(method, self.url + path, headers=headers, **kw)

    def login(self, username, password):
        answer = self.http("POST", "/v1/user/auth/login",
                           json={"Username": username, "Password": b64(password)})
        assert answer.status_code == 200, (answer.status_code, answer.text)
        return answer.json()["Session"]


def install_console(public_dir):
    """Installs web/ into `public_dir` as scripts/run.sh does."""
    subprocess.run(["bash", str(ROOT / "scripts" / "install_console.sh"), str(public_dir)], check=True,
                   stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)


@pytest.fixture
def _consoles():
    return []


@pytest.fixture
def start_console(start_server, fresh_db, tmp_path, _consoles):
    def start(groups=True, env=None, dotenv=None, log_manager=None):
        workdir = tmp_path / f"console{len(_consoles) + 1}"
        install_console(workdir / "public")
        groups_dir = workdir / "groupTasks" / "groups"
        if groups:
            source = ROOT / "examples" / "groups" if groups is True else pathlib.Path(groups)
            shutil.copytree(source, groups_dir)
        else:
            groups_dir.mkdir(parents=True)
        server = start_server(db=fresh_db, workdir=workdir, env=env, dotenv=dotenv, log_manager=log_manager)
        _consoles.append(Console(server, fresh_db))
        return _consoles[-1]

    return start


@pytest.fixture
def console(start_console):
    return start_console()


@pytest.fixture
def make_user(fresh_db):
    def make(username, password="secret-pw", permissions=(), deactivated=False, email=None):
        role_id = add_role(fresh_db, name=f"role of {username}", permissions=list(permissions))
        user_id = db_user(fresh_db, username, password, role_id, deactivated=deactivated, email=email)
        return User(user_id, username, password, role_id)

    return make


# ---------------------------------------------------------------------------------------- browser

# Depends on fresh_db so that it ends before the servers stop: a page that loses its server logs errors.
@pytest.fixture
def browser(request, tmp_path, fresh_db, _consoles):
    absent = chromium.missing()
    if absent:
        pytest.skip(f"no browser for the browser tests ({', '.join(absent)} missing): run scripts/setup.sh")
    opened = []

    def open_browser(url=None):
        if url is None:
            url = (_consoles[-1] if _consoles else request.getfixturevalue("console")).url
        n = len(opened) + 1
        b = chromium.launch(url, tmp_path / f"chromium-profile{n}", tmp_path / f"chromedriver{n}.log")
        opened.append(b)
        return b

    yield open_browser

    errors = []
    for n, b in enumerate(opened, start=1):
        errors += [f"browser {n}: {message}" for message in b.js_errors()]
        b.quit()
    if errors:
        pytest.fail("JavaScript errors in the page:\n" + "\n".join(errors), pytrace=False)
