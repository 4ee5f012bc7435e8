// The console's start: the sign-in page, or the shell (top bar, navigation, the current page) around
// the page of the current hash route.

import { api, ApiError, setUnauthorizedHandler } from "./api.js";
import { button, h, replace, toast } from "./dom.js";
import { Outbound, Socket } from "./protocol.js";
import { link, match, navigate, route } from "./router.js";
import * as session from "./session.js";
import { store } from "./store.js";
import { renderSignIn } from "./pages/signin.js";

export const kSessionEnded = "Your session has ended. Please sign in again.";

const socket = new Socket();
store.follow(socket);

/**
 * The administration pages open with any one of the permissions their buttons need.
 * @param {import("./store.js").Store} s
 */
export function canUsersPage(s) {
  return ["all_users.create_new_user", "all_users.action.change_role", "all_users.action.delete_user",
    "all_users.action.user_deactivation"].some((name) => s.can(name));
}

/** @param {import("./store.js").Store} s */
export function canRolesPage(s) {
  return ["admin_area.roles.create_new_role", "admin_area.roles.update_role", "admin_area.roles.delete_role",
    "admin_area.roles.move_role_up_down"].some((name) => s.can(name));
}

/** @param {import("./store.js").Store} s */
export function canManagePage(s) {
  return ["admin_area.manage.check_which_categories_are_available", "admin_area.manage.add_log_manager_server_connection",
    "admin_area.manage.remove_log_manager_server_connection", "group_tasks.install_global_python_packages"]
    .some((name) => s.can(name))
    || s.me.AvailableCategories.some((category) => s.canCategory(category, "reload_group_config")
      || s.canCategory(category, "install_python_packages"));
}

/** @param {string} category */
const canViewCategory = (category) => store.canCategory(category, "view");

route("/tasks", () => import("./pages/tasks.js"));
route("/tasks/:category", () => import("./pages/category.js"), (s, p) => canViewCategory(p.category));
route("/tasks/:category/:id", () => import("./pages/task.js"), (s, p) => canViewCategory(p.category));
route("/users", () => import("./pages/users.js"));
route("/notifications", () => import("./pages/notifications.js"));
route("/profile", () => import("./pages/profile.js"));
route("/equipment", () => import("./pages/equipment.js"), (s) => s.can("equipment_documentation.view"));
route("/equipment/:stockItemId", () => import("./pages/equipment.js"), (s) => s.can("equipment_documentation.view"));
route("/admin/users", () => import("./pages/admin_users.js"), (s) => canUsersPage(s));
route("/admin/roles", () => import("./pages/admin_roles.js"), (s) => canRolesPage(s));
route("/admin/manage", () => import("./pages/admin_manage.js"), (s) => canManagePage(s));
route("/scanners", () => import("./pages/scanners.js"), (s) => s.can("scanner.use_scanners"));

/** Navigation entries: link text, hash, and whether the user sees it. */
const navigation = [
  { text: "Group tasks", hash: "#/tasks", visible: () => true },
  { text: "Online users", hash: "#/users", visible: () => true },
  { text: "Notifications", hash: "#/notifications", visible: () => true },
  { text: "Profile", hash: "#/profile", visible: () => true },
  { text: "Equipment", hash: "#/equipment", visible: () => store.can("equipment_documentation.view") },
  { text: "Users", hash: "#/admin/users", visible: () => canUsersPage(store) },
  { text: "Roles", hash: "#/admin/roles", visible: () => canRolesPage(store) },
  { text: "Manage", hash: "#/admin/manage", visible: () => canManagePage(store) },
  { text: "Scanners", hash: "#/scanners", visible: () => store.can("scanner.use_scanners") },
];

const root = /** @type {HTMLElement} */ (document.getElementById("app"));

/** @type {{ main: HTMLElement, nav: HTMLElement, update: () => void } | null} */
let shell = null;
/** Set while this tab signs out, so that the server's close of the socket is not a surprise. */
let signingOut = false;

/** The page currently shown. */
let current = {
  hash: "",
  alive: false,
  /** @type {(() => void)[]} */
  cleanups: [],
  /** @type {(() => void) | null} */
  reconnect: null,
  /** @type {import("./router.js").Route | null} */
  route: null,
  /** @type {Record<string, string>} */
  params: {},
};

/**
 * Ends the session in this tab and shows the sign-in page with a message.
 * @param {string} message
 */
function endSession(message) {
  if (!shell && !session.token()) return;
  // An end this tab asked for (its own password change) has a sentence of its own.
  const expected = session.takeExpectedEnd();
  leavePage();
  socket.close();
  session.forget();
  store.reset();
  shell = null;
  showSignIn(expected || message);
}

/** @param {string} [message] */
function showSignIn(message) {
  document.title = "Sign in · OpsDesk";
  renderSignIn(root, { message, onSignedIn: startShell });
  if (location.hash !== "#/signin") history.replaceState(null, "", `#/signin`);
}

// Handlers also answer 401 for a missing permission, so a 401 ends the session only when the session
// itself is refused (the user endpoint checks nothing but the session).
let checkingSession = false;
setUnauthorizedHandler(async () => {
  if (checkingSession || !session.token()) return;
  checkingSession = true;
  try {
    const answer = await fetch("/v1/user", { headers: { "X-Authorization": session.token() }, cache: "no-store" });
    if (answer.status === 401) endSession(kSessionEnded);
  } catch {
    // The server cannot be reached: the socket's banner says so; the session is kept.
  } finally {
    checkingSession = false;
  }
});
socket.onSessionEnded = () => {
  if (!signingOut) endSession(kSessionEnded);
};
socket.on(Outbound.SentCmdErrorNoPermissions, () => toast("You may not do this", "error"));

/** After sign-in or a reload with a token: read the user, open the socket, show the shell. */
async function startShell() {
  try {
    await store.load();
  } catch (error) {
    if (error instanceof ApiError && error.status === 401) {
      endSession(kSessionEnded);
      return;
    }
    replace(root, h("main", { class: "boot-error", id: "main" },
      h("h1", null, "The server cannot be reached"),
      h("p", null, "The console could not load your account. Reload the page to try again."),
      button("Reload", () => location.reload(), { kind: "primary" })));
    return;
  }
  signingOut = false;
  socket.connect(session.token());
  shell = buildShell();
  if (!location.hash || location.hash === "#/signin" || location.hash === "#/" || location.hash === "#") {
    history.replaceState(null, "", "#/tasks");
  }
  showPage();
}

function buildShell() {
  const connection = h("span", { class: "connection", role: "status" });
  const bellCount = h("span", { class: "badge", "aria-hidden": "true" });
  const bell = h("a", { class: "bell", href: "#/notifications" }, bellIcon(), bellCount);
  const avatar = h("span", { class: "avatar", "aria-hidden": "true" });
  const username = h("span", { class: "me-name", "data-testid": "username" });
  const signOut = button("Sign out", () => void doSignOut());
  const banner = h("div", { class: "banner", role: "alert", hidden: true },
    "Connection lost. Reconnecting…");
  const nav = h("nav", { class: "sidenav", "aria-label": "Main" });
  const main = h("main", { id: "main", tabindex: "-1" });
  const skip = h("a", { class: "skip-link", href: "#main", onclick: (/** @type {Event} */ event) => {
    event.preventDefault();
    main.focus();
  } }, "Skip to content");

  replace(root,
    skip,
    h("header", { class: "topbar" },
      h("a", { class: "brand", href: "#/tasks" }, "OpsDesk"),
      h("div", { class: "topbar-right" }, connection, bell, h("span", { class: "me" }, avatar, username), signOut)),
    banner,
    h("div", { class: "layout" }, nav, main));

  const updateConnection = () => {
    const state = socket.state;
    connection.className = `connection connection-${state}`;
    connection.textContent = state === "open" ? "Connected" : state === "connecting" ? "Connecting…" : "Disconnected";
    banner.hidden = state === "open" || !shell;
  };
  socket.onState(updateConnection);
  updateConnection();

  const update = () => {
    const me = store.me;
    username.textContent = me.Username;
    replace(avatar, me.Avatar ? h("img", { src: `/avatars/${encodeURIComponent(me.Avatar)}`, alt: "" })
      : me.Username.slice(0, 1).toUpperCase());
    const count = me.TotalNotifications;
    bellCount.textContent = count > 0 ? String(count) : "";
    bell.setAttribute("aria-label", count === 1 ? "Notifications: 1 unread" : `Notifications: ${count} unread`);
    replace(nav, h("ul", null, navigation.filter((entry) => entry.visible()).map((entry) =>
      h("li", null, h("a", { href: entry.hash, "aria-current": isCurrentSection(entry.hash) ? "page" : null }, entry.text)))));
    // A permission withdrawn while a page is open takes the page away.
    if (current.route && !current.route.allowed(store, current.params)) navigate("#/tasks");
  };
  store.onChange(update);
  update();
  return { main, nav, update };
}

/** @param {string} hash */
function isCurrentSection(hash) {
  return location.hash === hash || location.hash.startsWith(`${hash}/`);
}

function bellIcon() {
  const ns = "http://www.w3.org/2000/svg";
  const svg = document.createElementNS(ns, "svg");
  svg.setAttribute("viewBox", "0 0 24 24");
  svg.setAttribute("width", "20");
  svg.setAttribute("height", "20");
  svg.setAttribute("aria-hidden", "true");
  const path = document.createElementNS(ns, "path");
  path.setAttribute("d", "M12 22a2.5 2.5 0 0 0 2.45-2h-4.9A2.5 2.5 0 0 0 12 22zm7-6V11a7 7 0 0 0-5.5-6.84V3a1.5 1.5 0 0 0-3 0v1.16A7 7 0 0 0 5 11v5l-2 2v1h18v-1z");
  path.setAttribute("fill", "currentColor");
  svg.appendChild(path);
  return svg;
}

async function doSignOut() {
  signingOut = true;
  try {
    await api("DELETE", "/v1/user/auth/logout");
  } catch {
    // The session is forgotten in this tab whatever the server answered.
  }
  leavePage();
  socket.close();
  session.forget();
  store.reset();
  shell = null;
  showSignIn("You have signed out.");
}

function leavePage() {
  current.alive = false;
  for (const cleanup of current.cleanups.splice(0)) {
    try {
      cleanup();
    } catch (error) {
      console.error("page cleanup failed", error);
    }
  }
  current.reconnect = null;
  current.route = null;
}

async function showPage() {
  if (!shell) return;
  const hash = location.hash || "#/tasks";
  const found = match(hash);
  leavePage();
  const main = shell.main;
  main.replaceChildren();
  if (!found) {
    main.append(h("h1", null, "Page not found"), h("p", null, "There is no page at this address. "),
      h("a", { href: "#/tasks" }, "Go to Group tasks"));
    document.title = "Page not found · OpsDesk";
    return;
  }
  if (!found.route.allowed(store, found.params)) {
    main.append(h("h1", null, "Not available"), h("p", null, "You may not see this page."),
      h("a", { href: "#/tasks" }, "Go to Group tasks"));
    document.title = "Not available · OpsDesk";
    return;
  }
  const page = { hash, alive: true, cleanups: /** @type {(() => void)[]} */ ([]),
    reconnect: /** @type {(() => void) | null} */ (null), route: found.route, params: found.params };
  current = page;
  let topic = "";
  /** @type {import("./router.js").PageContext} */
  const ctx = {
    main,
    params: found.params,
    socket,
    store,
    api,
    topic: (value) => {
      topic = value;
      socket.subscribe(value);
    },
    on: (cmd, handler) => {
      page.cleanups.push(socket.on(cmd, (body) => {
        if (page.alive) handler(body);
      }));
    },
    cleanup: (fn) => page.cleanups.push(fn),
    onReconnect: (fn) => {
      page.reconnect = fn;
    },
    refresh: () => {
      if (page.alive) void showPage();
    },
    alive: () => page.alive,
  };
  shell.update();
  try {
    const module = await found.route.load();
    if (!page.alive) return;
    await module.render(ctx);
  } catch (error) {
    console.error("page failed", error);
    if (page.alive) {
      main.append(h("p", { class: "error", role: "alert" },
        "This page could not be shown. Check the connection and try again."));
    }
  }
  if (!page.alive) return;
  // A page that subscribes to nothing leaves no topic behind from the page before.
  if (!topic) socket.subscribe("");
  const heading = main.querySelector("h1");
  document.title = `${heading?.textContent ?? "OpsDesk"} · OpsDesk`;
}

socket.onReconnect(() => {
  // Anything may have changed while the socket was away: read the user again, then the page.
  void store.load().catch(() => {}).then(() => {
    if (current.reconnect) current.reconnect();
    else if (current.alive) void showPage();
  });
});

window.addEventListener("hashchange", () => {
  if (!shell) {
    if (!session.token() && location.hash !== "#/signin") history.replaceState(null, "", "#/signin");
    return;
  }
  void showPage().then(() => shell?.main.focus({ preventScroll: true }));
});

if (session.token()) void startShell();
else showSignIn();

export { link };
