"""Headless Chromium driven by Selenium, with the helpers the browser tests and bench/web use to find
things on the console's pages as a person would (by label, button text, link text, heading). The
fixtures in conftest.py document the helpers; launch() starts one browser."""

import json
import os
import pathlib
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
AXE_JS = pathlib.Path(os.environ.get("OPSDESK_AXE_JS",
                                     ROOT / ".data" / "npm" / "node_modules" / "axe-core" / "axe.min.js"))
SCREENSHOTS = pathlib.Path(os.environ.get("OPSDESK_SCREENSHOTS", ROOT / ".data" / "screenshots"))
WIDE, NARROW = (1280, 800), (390, 844)
DEFAULT_TIMEOUT = 10


class BrowserError(AssertionError):
    """Something the page should have shown did not appear, or a check of the page failed."""


def missing():
    """What is missing to drive a browser (paths or package names); empty when all is there."""
    absent = [path for path in (CHROMIUM, CHROMEDRIVER) if not os.path.exists(path)]
    try:
        import selenium  # noqa: F401
    except ImportError:
        absent.append("python3-selenium")
    return absent


# Finds the visible elements a person would find by a name. Arguments: kind, text, level.
_FIND_JS = r"""
const [kind, text, level] = arguments;
const norm = (s) => (s || "").replace(/\s+/g, " ").trim();
const visible = (e) => !!(e.offsetWidth || e.offsetHeight || e.getClientRects().length) &&
    getComputedStyle(e).visibility !== "hidden";
const modals = [...document.querySelectorAll("dialog")].filter((d) => d.matches(":modal"));
const scopes = modals.length ? [modals[modals.length - 1], document] : [document];
const labelled = (e) => {
  const by = e.getAttribute("aria-labelledby");
  if (by) return norm(by.split(/\s+/).map((id) => document.getElementById(id)?.textContent).join(" "));
  return norm(e.getAttribute("aria-label"));
};
for (const scope of scopes) {
  let found = [];
  if (kind === "field") {
    for (const l of scope.querySelectorAll("label")) {
      if (norm(l.textContent) === text && l.control) found.push(l.control);
    }
    for (const e of scope.querySelectorAll("input, select, textarea, [contenteditable], [role=textbox]")) {
      if (labelled(e) === text) found.push(e);
    }
  } else if (kind === "button") {
    for (const e of scope.querySelectorAll("button, [role=button], input[type=submit], input[type=button]")) {
      const own = e.tagName === "INPUT" ? norm(e.value) : norm(e.textContent);
      if (own === text || labelled(e) === text) found.push(e);
    }
  } else if (kind === "link") {
    for (const e of scope.querySelectorAll("a[href]")) {
      if (norm(e.textContent) === text || labelled(e) === text) found.push(e);
    }
  } else if (kind === "heading") {
    for (const e of scope.querySelectorAll(level ? "h" + level : "h1, h2, h3, h4, h5, h6")) {
      if (text === null || norm(e.textContent) === text) found.push(e);
    }
  }
  found = found.filter(visible);
  if (found.length) return found[0];
}
return null;
"""


class Browser:
    def __init__(self, driver, url):
        self.driver, self.url = driver, url
        self._log = []
        self._allowed = []
        self._loaded = False

    # -- navigation

    def open(self, hash=""):
        hash = hash[1:] if hash.startswith("#") else hash
        if self._loaded:
            # Only the fragment would change, which loads nothing: leave the page first. The tab keeps
            # its sessionStorage.
            self.driver.get("about:blank")
        self.driver.get(self.url + "/" + ("#" + hash if hash else ""))
        self._loaded = True
        self.wait(lambda d: d.execute_script("return document.readyState") == "complete", "page loaded")
        return self

    def go(self, hash):
        """In-page navigation, as a click on a link to `hash` does (the page is not loaded again)."""
        hash = hash if hash.startswith("#") else "#" + hash
        self.driver.execute_script("location.hash = arguments[0]", hash)
        return self

    def sign_in(self, username, password=None, timeout=DEFAULT_TIMEOUT):
        if password is None:  # a User
            username, password = username.username, username.password
        self.open("/signin")
        self.fill("Username", username, timeout)
        self.fill("Password", password, timeout)
        self.click("Sign in", timeout)
        self.button("Sign out", timeout)
        return self

    def route(self):
        return self.driver.execute_script("return location.hash")

    def session_token(self):
        return self.driver.execute_script("return sessionStorage.getItem('opsdesk.session')")

    # -- finding

    def wait(self, condition, message="condition", timeout=DEFAULT_TIMEOUT):
        from selenium.common.exceptions import WebDriverException

        deadline = time.monotonic() + timeout
        last_error = None
        while True:
            try:
                value = condition(self.driver)
                if value:
                    return value
            except WebDriverException as e:  # the page is changing under us (a reload, a new render)
                last_error = e
            if time.monotonic() > deadline:
                detail = f" (last error: {last_error.msg})" if last_error is not None else ""
                try:
                    page = f"the page ({self.route()}) shows:\n{self.text()}"
                except WebDriverException as e:
                    page = f"the page cannot be read: {e.msg}"
                raise BrowserError(f"waited {timeout:g}s for {message}{detail}; {page}")
            time.sleep(0.05)

    def _act(self, find, act):
        """act(find()), found again when the page replaced the element in between."""
        from selenium.common.exceptions import StaleElementReferenceException

        for attempt in range(5):
            element = find()
            try:
                act(element)
                return element
            except StaleElementReferenceException:
                if attempt == 4:
                    raise
                time.sleep(0.05)

    def _find(self, kind, text, timeout, level=None):
        what = f"{kind} {text!r}" if text is not None else f"a {kind}"
        return self.wait(lambda d: d.execute_script(_FIND_JS, kind, text, level), what, timeout)

    def field(self, label, timeout=DEFAULT_TIMEOUT):
        return self._find("field", label, timeout)

    def fill(self, label, text, timeout=DEFAULT_TIMEOUT):
        def act(element):
            element.clear()
            element.send_keys(text)
        return self._act(lambda: self.field(label, timeout), act)

    def button(self, text, timeout=DEFAULT_TIMEOUT):
        return self._find("button", text, timeout)

    def click(self, text, timeout=DEFAULT_TIMEOUT):
        def act(element):
            # In the middle of the view, clear of the sticky top bar (Selenium would only scroll it to
            # an edge, where a sticky header can take the click).
            self.driver.execute_script("arguments[0].scrollIntoView({block: 'center', inline: 'nearest'})",
                                       element)
            element.click()
        return self._act(lambda: self.button(text, timeout), act)

    def link(self, text, timeout=DEFAULT_TIMEOUT):
        return self._find("link", text, timeout)

    def follow(self, text, timeout=DEFAULT_TIMEOUT):
        """Clicks the link, found again when the page redrew it first (the navigation is rebuilt when the
        permissions arrive after sign-in)."""
        return self._act(lambda: self.link(text, timeout), lambda element: element.click())

    def choose(self, label, option, timeout=DEFAULT_TIMEOUT):
        """Selects `option` in the labelled select once the select lists it, found again when the page
        redrew the select (the users page fills its role selects a few per frame)."""
        from selenium.webdriver.support.ui import Select

        def pick(driver):
            select = Select(self.field(label, timeout))
            if option not in [o.text for o in select.options]:
                return False
            select.select_by_visible_text(option)
            return True

        self.wait(pick, f"option {option!r} of {label!r}", timeout)

    def heading(self, text=None, level=1, timeout=DEFAULT_TIMEOUT):
        return self._find("heading", text, timeout, level)

    def links(self, within="nav"):
        return self.driver.execute_script(
            "const root = document.querySelector(arguments[0]);"
            "if (!root) return null;"
            "return [...root.querySelectorAll('a[href]')]"
            "  .filter((a) => a.offsetWidth || a.offsetHeight || a.getClientRects().length)"
            "  .map((a) => a.textContent.replace(/\\s+/g, ' ').trim());", within)

    def text(self):
        return self.driver.execute_script("return document.body ? document.body.innerText : ''")

    def wait_text(self, text, timeout=DEFAULT_TIMEOUT):
        return self.wait(lambda d: text in self.text(), f"the text {text!r}", timeout)

    def wait_gone(self, text, timeout=DEFAULT_TIMEOUT):
        return self.wait(lambda d: text not in self.text(), f"the text {text!r} to go", timeout)

    # -- evidence

    def _set_viewport(self, size):
        width, height = size
        self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
            "width": width, "height": height, "deviceScaleFactor": 1, "mobile": width < 600})
        # Two frames: the new layout is painted before the picture is taken.
        self.driver.execute_async_script(
            "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(done));")

    def screenshot(self, name):
        SCREENSHOTS.mkdir(parents=True, exist_ok=True)
        paths = []
        scroll = self.driver.execute_script("return [window.scrollX, window.scrollY]")
        try:
            for size in (WIDE, NARROW):
                self._set_viewport(size)
                path = SCREENSHOTS / (f"{name}-{size[0]}x{size[1]}.png" if size == WIDE else f"{name}-{size[0]}.png")
                self.driver.save_screenshot(str(path))
                paths.append(path)
                if size == NARROW:
                    overflow = self.driver.execute_script(
                        "return document.documentElement.scrollWidth - document.documentElement.clientWidth")
                    if overflow > 0:
                        raise BrowserError(f"{name}: at {size[0]} px the page is {overflow} px too wide "
                                           f"and scrolls sideways ({path})")
        finally:
            self.driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})
            # The page continues where it was (a narrow layout is longer and moves the scroll position).
            self.driver.execute_async_script(
                "const [x, y, done] = arguments;"
                "requestAnimationFrame(() => { window.scrollTo(x, y); requestAnimationFrame(done); });", *scroll)
        return paths

    def axe(self):
        if not AXE_JS.is_file():
            raise BrowserError(f"{AXE_JS} is missing: run scripts/setup.sh (it installs axe-core)")
        if not self.driver.execute_script("return typeof axe === 'object'"):
            self.driver.execute_script(AXE_JS.read_text())
        result = self.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "axe.run(document, {resultTypes: ['violations']})"
            "  .then((r) => done(JSON.stringify(r.violations)), (e) => done(JSON.stringify({error: String(e)})));")
        violations = json.loads(result)
        if isinstance(violations, dict):
            raise BrowserError(f"axe-core failed: {violations['error']}")
        return [{"id": v["id"], "impact": v["impact"], "help": v["help"],
                 "nodes": [" ".join(map(str, n["target"])) for n in v["nodes"]]}
                for v in violations if v["impact"] in ("serious", "critical")]

    def foreign_requests(self):
        """URLs this page load asked for outside the console's origin (resource timing entries)."""
        return self.driver.execute_script(
            "return performance.getEntriesByType('resource').map((e) => e.name)"
            "  .filter((name) => /^[a-z]+:\\/\\//.test(name) && new URL(name).origin !== location.origin)")

    def console_log(self):
        try:
            self._log.extend(self.driver.get_log("browser"))
        except Exception:  # the browser is gone
            pass
        return list(self._log)

    def js_errors(self):
        return [e["message"] for e in self.console_log()
                if e.get("level") == "SEVERE" and e.get("source") in ("javascript", "console-api")
                and not any(allowed in e["message"] for allowed in self._allowed)]

    def allow_js_error(self, substring):
        self._allowed.append(substring)

    def quit(self):
        try:
            self.driver.quit()
        except Exception:
            pass


def launch(url, profile_dir, log_path=None, performance_log=False):
    """Starts a headless Chromium with its own profile in `profile_dir` (so sessionStorage and cookies
    are its own) and a 1280x800 window, for the console at `url`. performance_log=True also records
    Chrome's network events (driver.get_log("performance"))."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for argument in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
                     f"--window-size={WIDE[0]},{WIDE[1]}", f"--user-data-dir={profile_dir}",
                     "--no-first-run", "--no-default-browser-check", "--disable-extensions",
                     "--disable-background-networking", "--disable-sync", "--disable-component-update",
                     "--lang=en-US"):
        options.add_argument(argument)
    logging = {"browser": "ALL"}
    if performance_log:
        logging["performance"] = "ALL"
    options.set_capability("goog:loggingPrefs", logging)
    service = Service(executable_path=CHROMEDRIVER, log_path=str(log_path or os.devnull))
    driver = webdriver.Chrome(service=service, options=options)
    driver.set_script_timeout(30)
    driver.set_page_load_timeout(30)
    return Browser(driver, url)
