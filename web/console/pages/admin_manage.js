// The "Manage" page: the categories (reload one category's definitions, check which categories the
// groups folder holds), the Python requirements (a group's and the global ones) and the log manager
// server connections.
//
// A connection has one topic. The page listens on "/admin-area/manage", where the connection list
// changes are announced. Reload and installation messages only go to a category's topic (or, for the
// global requirements, to any topic under "/group-tasks/"), so for the time one of these runs the page
// moves to that category's topic and comes back when the final message has arrived; it then reads
// the connection list again, so that a change announced in between is not missed. The server handles
// one socket command at a time and an installation holds it for its whole run, so only one reload or
// installation is started from the page at a time.
//
// The messages do not say who asked for a reload or an installation. The server takes every
// connection's commands from one queue and the page's topic change is queued just before its command,
// so a run that another user asked for earlier is over before the page listens and never shows here.
// What is left is a run of another user that starts between the two (or one the page meets while it
// already holds the topic): an end counts as ours only after a start that arrived after our command
// was sent, and an end before that is logged as another user's.
//
// Without the view permission of a category the server refuses its topic, so a reload of it (or an
// installation, when no category may be viewed) runs unseen: the page says so before and after.

import { button, field, h, modal, replace, timeElement, toast, uniqueId } from "../dom.js";
import { Inbound, Outbound } from "../protocol.js";
import { link } from "../router.js";
import { categoryTopic } from "../grouptasks.js";

/** @typedef {import("../grouptasks.js").GroupDefinition} GroupDefinition */

/**
 * @typedef {object} Connection  a log manager server connection as the server lists it
 * @property {string} Id
 * @property {string} DisplayName
 * @property {string} Address
 * @property {string} CreatedAt
 */

/**
 * What the page knows about a reload or an installation it started.
 * "sent": waiting for the server; "busy": the server announced the start; "done" / "failed": the final
 * message came; "unknown": the connection was lost or the server did not answer; "blind": the page may
 * not listen on the category's topic, so it sees no progress.
 * @typedef {{ phase: "sent" | "busy" | "done" | "failed" | "unknown" | "blind", at: string, note?: string }} Progress
 */

/**
 * The reload or installation that holds the page's topic; `started`: its start message arrived (an end
 * before that belongs to a run someone else asked for).
 * @typedef {{ kind: "reload", category: string, timer: number, started: boolean }
 *   | { kind: "install", category: string, groupId: string, timer: number, started: boolean }
 *   | { kind: "global", timer: number, started: boolean }} Operation
 */

const kManageTopic = "/admin-area/manage";
const kNotConnected = "Not connected to the server. Try again when the connection is back.";
/** A reload reads a few files; an answer later than this means the server did not do it. */
const kReloadTimeoutMs = 20000;
/** An installation may download and build packages; the page gives up watching after this. */
const kInstallTimeoutMs = 15 * 60 * 1000;
const kCheckTimeoutMs = 20000;
const kAddTimeoutMs = 10000;
const kGlobalKey = "global";

/** @param {import("../router.js").PageContext} ctx */
export async function render(ctx) {
  const store = ctx.store;
  const perm = {
    check: () => store.can("admin_area.manage.check_which_categories_are_available"),
    add: () => store.can("admin_area.manage.add_log_manager_server_connection"),
    remove: () => store.can("admin_area.manage.remove_log_manager_server_connection"),
    global: () => store.can("group_tasks.install_global_python_packages"),
    /** @param {string} category */
    reload: (category) => store.canCategory(category, "reload_group_config"),
    /** @param {string} category */
    install: (category) => store.canCategory(category, "install_python_packages"),
    /** @param {string} category */
    view: (category) => store.canCategory(category, "view"),
  };

  /** @type {Operation | null} */
  let operation = null;
  /** @type {Map<string, Progress>} reloads by category */
  const reloads = new Map();
  /** @type {Map<string, Progress>} installations by kGlobalKey or installKey(category, groupId) */
  const installs = new Map();
  /** @type {Map<string, { groups: GroupDefinition[] | null, error: string }>} groups by category */
  const groupsByCategory = new Map();
  /** @type {{ at: string, categories: string[], added: string[], removed: string[] } | null} */
  let checkResult = null;
  /** @type {number | undefined} */
  let checkTimer;
  let checkPending = false;
  /** The categories as the page last showed them, to tell what a check changed. */
  let knownCategories = [...store.me.AvailableCategories];

  /** @type {Map<string, Connection>} */
  const connections = new Map();
  let connectionsError = "";
  /** @type {Set<string>} ids whose removal was sent */
  const removing = new Set();
  /** @type {{ displayName: string, address: string, timer: number } | null} */
  let adding = null;

  const categoriesSection = h("section", { class: "manage-section", "aria-labelledby": "manage-categories-title" });
  // The progress of installations stays one element, so that screen readers read out what is added.
  const activityList = h("ol", { class: "manage-log" });
  const activityBox = h("div", { class: "manage-activity", hidden: true },
    h("h3", { id: "manage-activity-title" }, "Progress"),
    h("div", { role: "log", "aria-labelledby": "manage-activity-title" }, activityList));
  const packagesBody = h("div");
  const packagesSection = h("section", { class: "manage-section", "aria-labelledby": "manage-packages-title" },
    packagesBody, activityBox);
  const connectionsSection = h("section", { class: "manage-section", "aria-labelledby": "manage-lmsc-title" });
  const nothing = h("p", { class: "empty" }, "Nothing on this page is open to you any more.");
  ctx.main.append(h("div", { class: "manage" }, h("h1", null, "Manage"), nothing,
    categoriesSection, packagesSection, connectionsSection));

  // The connection form keeps what was typed when the section is drawn again.
  const nameInput = h("input", { type: "text", name: "displayName", autocomplete: "off" });
  const addressInput = h("input", { type: "text", name: "address", autocomplete: "off", inputmode: "url",
    placeholder: "https://logs.example.com" });
  const nameField = field("Display name", nameInput, "Optional: how the connection is listed.");
  const addressField = field("Address", addressInput);
  const addButton = h("button", { type: "submit", class: "btn btn-primary" }, "Add connection");
  const addForm = h("form", { class: "manage-lmsc-form", novalidate: true, "aria-labelledby": "manage-lmsc-add-title" },
    h("h3", { id: "manage-lmsc-add-title" }, "Add a connection"),
    nameField, addressField, addButton);
  addForm.addEventListener("submit", (event) => {
    event.preventDefault();
    addConnection();
  });

  ctx.topic(kManageTopic);
  /** @type {HTMLDialogElement | null} */
  let openDialog = null;
  ctx.cleanup(() => {
    openDialog?.close();
    if (operation) window.clearTimeout(operation.timer);
    window.clearTimeout(checkTimer);
    if (adding) window.clearTimeout(adding.timer);
  });

  // ------------------------------------------------------------------------------------ drawing

  function draw() {
    const categories = store.me.AvailableCategories;
    const showCategories = perm.check() || categories.some(perm.reload);
    const showPackages = perm.global() || categories.some(perm.install);
    const showConnections = perm.add() || perm.remove();
    categoriesSection.hidden = !showCategories;
    packagesSection.hidden = !showPackages;
    connectionsSection.hidden = !showConnections;
    nothing.hidden = showCategories || showPackages || showConnections;
    if (showCategories) keepingFocus(categoriesSection, drawCategories);
    if (showPackages) keepingFocus(packagesBody, drawPackages);
    if (showConnections) keepingFocus(connectionsSection, drawConnections);
  }

  function drawCategories() {
    const categories = store.me.AvailableCategories.filter((category) => perm.check() || perm.reload(category));
    const checkButton = perm.check()
      ? actionButton("Check available categories", "check", checkPending, () => checkCategories(), "primary")
      : null;
    replace(categoriesSection,
      h("h2", { id: "manage-categories-title" }, "Categories"),
      h("p", { class: "muted" }, "Reload a category after its group definitions changed on disk. The check finds "
        + "categories that were added to or removed from the groups folder."),
      checkButton ? h("div", { class: "row manage-check" }, checkButton,
        h("span", { class: "manage-check-state", role: "status" }, checkPending ? "Checking the groups folder…" : "")) : null,
      checkResult ? checkResultCard(checkResult) : null,
      categories.length === 0
        ? h("p", { class: "empty" }, "No category is loaded.")
        : h("div", { class: "table-wrap" }, h("table", { class: "table table-stack manage-categories" },
          h("thead", null, h("tr", null, ["Category", "Definitions", ""].map((title, index) =>
            h("th", { scope: "col" }, index === 2 ? h("span", { class: "sr-only" }, "Action") : title)))),
          h("tbody", null, categories.map(categoryRow)))));
  }

  /** @param {NonNullable<typeof checkResult>} result */
  function checkResultCard(result) {
    return h("div", { class: "card manage-check-result", "aria-labelledby": "manage-check-title", role: "region" },
      h("h3", { id: "manage-check-title" }, "Available categories"),
      h("p", { class: "muted" }, "Checked ", timeElement(result.at), "."),
      result.categories.length === 0
        ? h("p", { class: "empty" }, "The groups folder holds no category.")
        : h("ul", { class: "manage-category-list" }, result.categories.map((category) => h("li", null, category, " ",
          result.added.includes(category) ? h("span", { class: "badge manage-new" }, "new") : null))),
      result.removed.length > 0
        ? h("p", null, h("strong", null, "No longer available: "), result.removed.join(", "))
        : null,
      result.added.length === 0 && result.removed.length === 0
        ? h("p", { class: "muted" }, "Nothing changed since the page was opened or last checked.")
        : null);
  }

  /** @param {string} category */
  function categoryRow(category) {
    const progress = reloads.get(category);
    const canReload = perm.reload(category);
    return h("tr", { "data-category": category },
      h("th", { scope: "row", "data-label": "Category" },
        perm.view(category) ? h("a", { href: link("tasks", category) }, category) : category),
      h("td", { "data-label": "Definitions" }, reloadState(progress, !canReload || perm.view(category))),
      h("td", null, canReload
        ? actionButton("Reload", `reload:${category}`, busy(), () => reloadCategory(category), "plain",
          `Reload ${category}`)
        : null));
  }

  /**
   * @param {Progress | undefined} progress
   * @param {boolean} [viewable]  false: the user may reload the category but not see its messages
   */
  function reloadState(progress, viewable = true) {
    if (!progress) {
      return viewable ? h("span", { class: "muted" }, "Loaded")
        : h("span", { class: "muted" }, "Loaded. You may reload it but not view it: this page will not show "
          + "when a reload ends or what it found.");
    }
    switch (progress.phase) {
      case "sent":
      case "busy":
        return badge("running", "Reloading…");
      case "done":
        return h("span", null, badge("finished", "Reloaded"), " ", timeElement(progress.at),
          progress.note ? h("span", { class: "muted" }, ` — ${progress.note}`) : null);
      case "failed":
        return h("span", null, badge("failed", "Removed"), " ", h("span", { class: "muted" }, progress.note ?? ""));
      case "blind":
        return h("span", { class: "muted" }, "Reload requested ", timeElement(progress.at),
          ". Whether it worked is shown only to users who may view this category.");
      default:
        return h("span", null, badge("canceled", "Not confirmed"), " ", h("span", { class: "muted" }, progress.note ?? ""));
    }
  }

  function drawPackages() {
    const categories = store.me.AvailableCategories.filter(perm.install);
    replace(packagesBody,
      h("h2", { id: "manage-packages-title" }, "Python packages"),
      h("p", { class: "muted" }, "Installs the packages a requirements.txt names with pip on the server. "
        + "The installer's output is written to the group-task log."),
      perm.global() ? h("article", { class: "card manage-global", "aria-labelledby": "manage-global-title" },
        h("div", { class: "row row-between" },
          h("h3", { id: "manage-global-title" }, "Global requirements"),
          actionButton("Install packages", kGlobalKey, busy(), () => installGlobal(), "primary",
            "Install packages: global requirements")),
        h("p", { class: "muted" }, "requirements.txt in the groups folder, used by every group."),
        store.viewableCategories().length === 0 && !installs.has(kGlobalKey)
          ? h("p", { class: "muted" }, "You may view no category, and the installation's progress is sent only to "
            + "the pages of categories: this page will not show when it ends or whether it worked.")
          : null,
        h("p", { class: "manage-install-state" }, installState(installs.get(kGlobalKey)))) : null,
      categories.map(categoryPackages));
  }

  /** @param {string} category */
  function categoryPackages(category) {
    const titleId = uniqueId("manage-pkg");
    const entry = groupsByCategory.get(category);
    /** @type {import("../dom.js").Child | import("../dom.js").Child[]} */
    let body;
    if (!perm.view(category)) {
      body = h("p", { class: "muted" }, "The groups of this category are listed for users who may view it.");
    } else if (!entry) {
      body = h("p", { class: "muted" }, "Reading the groups…");
    } else if (entry.error) {
      body = h("p", { class: "error" }, entry.error);
    } else if (!entry.groups || entry.groups.length === 0) {
      body = h("p", { class: "empty" }, "No group definitions are loaded for this category.");
    } else {
      body = h("div", { class: "table-wrap" }, h("table", { class: "table table-stack manage-groups" },
        h("thead", null, h("tr", null, h("th", { scope: "col" }, "Group"), h("th", { scope: "col" }, "Installation"),
          h("th", { scope: "col" }, h("span", { class: "sr-only" }, "Action")))),
        h("tbody", null, entry.groups.map((group) => {
          const key = installKey(category, group.id);
          const name = group.name || group.id;
          return h("tr", { "data-group": group.id },
            h("th", { scope: "row", "data-label": "Group" }, name,
              group.name && group.name !== group.id ? h("span", { class: "muted manage-group-id" }, ` (${group.id})`) : null),
            h("td", { "data-label": "Installation" }, installState(installs.get(key))),
            h("td", null, actionButton("Install packages", key, busy(), () => installGroup(category, group.id, name),
              "plain", `Install packages: ${name} (${category})`)));
        }))));
    }
    return h("article", { class: "card manage-pkg-category", "data-category": category, "aria-labelledby": titleId },
      h("h3", { id: titleId }, category), body);
  }

  /** @param {Progress | undefined} progress */
  function installState(progress) {
    if (!progress) return h("span", { class: "muted" }, "Not installed from this page");
    switch (progress.phase) {
      case "sent":
        return badge("running", "Waiting for the server…");
      case "busy":
        return h("span", null, badge("running", "Installing…"), " ", h("span", { class: "muted" }, "since "),
          timeElement(progress.at));
      case "done":
        return h("span", null, badge("finished", "Installed"), " ", timeElement(progress.at));
      case "failed":
        return h("span", null, badge("failed", "Failed"), " ", timeElement(progress.at),
          h("span", { class: "muted" }, " — the installer's error is in the group-task log"));
      case "blind":
        return h("span", { class: "muted" }, "Requested ", timeElement(progress.at),
          ". Progress is shown only to users who may view the category.");
      default:
        return h("span", null, badge("canceled", "Result unknown"), " ", h("span", { class: "muted" }, progress.note ?? ""));
    }
  }

  function drawConnections() {
    const canRemove = perm.remove();
    const list = [...connections.values()];
    replace(connectionsSection,
      h("h2", { id: "manage-lmsc-title" }, "Log manager server connections"),
      h("p", { class: "muted" }, "The log manager servers that the consoles list. The server does not connect to them itself."),
      connectionsError
        ? h("p", { class: "error", role: "alert" }, connectionsError, " ", button("Try again", () => void loadConnections()))
        : list.length === 0
          ? h("p", { class: "empty" }, "No connection is listed.")
          : h("div", { class: "table-wrap" }, h("table", { class: "table table-stack manage-lmsc" },
            h("thead", null, h("tr", null, h("th", { scope: "col" }, "Display name"), h("th", { scope: "col" }, "Address"),
              h("th", { scope: "col" }, "Added"),
              canRemove ? h("th", { scope: "col" }, h("span", { class: "sr-only" }, "Action")) : null)),
            h("tbody", null, list.map((connection) => {
              const name = connection.DisplayName || connection.Address || connection.Id;
              return h("tr", { "data-connection": connection.Id },
                h("th", { scope: "row", "data-label": "Display name" },
                  connection.DisplayName || h("span", { class: "muted" }, "(no name)")),
                h("td", { "data-label": "Address" }, h("span", { class: "manage-address" }, connection.Address)),
                h("td", { "data-label": "Added" }, timeElement(connection.CreatedAt)),
                canRemove ? h("td", null, actionButton(removing.has(connection.Id) ? "Removing…" : "Remove",
                  `remove:${connection.Id}`, removing.has(connection.Id), () => confirmRemove(connection), "danger",
                  `Remove ${name}`)) : null);
            })))),
      perm.add() ? addForm : null);
    addButton.textContent = adding ? "Adding…" : "Add connection";
    addButton.setAttribute("aria-disabled", adding ? "true" : "false");
  }

  /**
   * A button that stays focusable while it may not be used (aria-disabled), so that the focus is not
   * lost when the page marks it busy.
   * @param {string} label
   * @param {string} key  finds the button again after the section is drawn anew
   * @param {boolean} disabled
   * @param {() => void} action
   * @param {"primary" | "danger" | "plain"} kind
   * @param {string} [name]  the accessible name, when the label alone does not say what it acts on
   */
  function actionButton(label, key, disabled, action, kind, name) {
    const element = button(label, () => {
      if (element.getAttribute("aria-disabled") !== "true") action();
    }, { kind });
    element.classList.add("btn-small");
    element.dataset.key = key;
    element.setAttribute("aria-disabled", disabled ? "true" : "false");
    if (name) element.setAttribute("aria-label", name);
    return element;
  }

  /**
   * @param {string} kind
   * @param {string} text
   */
  function badge(kind, text) {
    return h("span", { class: `status status-${kind}` }, text);
  }

  // ------------------------------------------------------------------------------------ reading

  async function loadConnections() {
    try {
      const answer = await ctx.api("GET", "/v1/lmsc");
      if (!ctx.alive()) return;
      connections.clear();
      for (const connection of Array.isArray(answer) ? answer : []) connections.set(String(connection.Id), connection);
      connectionsError = "";
    } catch {
      if (!ctx.alive()) return;
      connectionsError = "The connections could not be read.";
    }
    draw();
  }

  /** Reads the groups of every category whose packages the user may install (and may view). */
  async function loadGroups() {
    const categories = store.me.AvailableCategories.filter((category) => perm.install(category) && perm.view(category));
    await Promise.all(categories.map(async (category) => {
      try {
        const answer = await ctx.api("GET", `/v1/grouptasks/${encodeURIComponent(category)}`, { query: { page: 1 } });
        const groups = answer?.CategoryGroup?.groups;
        groupsByCategory.set(category, { groups: Array.isArray(groups) ? groups : [], error: "" });
      } catch {
        groupsByCategory.set(category, { groups: null, error: "The groups of this category could not be read." });
      }
    }));
    if (ctx.alive()) draw();
  }

  // ------------------------------------------------------------------------------------ operations

  function busy() {
    return operation !== null;
  }

  /**
   * Moves the page to a topic where the operation's messages arrive, then sends its command.
   * @param {Operation} op
   * @param {string} topic
   * @param {number} cmd
   * @param {unknown} body
   */
  function begin(op, topic, cmd, body) {
    if (ctx.socket.state !== "open") {
      toast(kNotConnected, "error");
      window.clearTimeout(op.timer);
      return false;
    }
    operation = op;
    // The server handles this connection's commands in order: the topic is in place before the
    // command runs.
    ctx.topic(topic);
    ctx.socket.send(cmd, body);
    return true;
  }

  /** Ends the operation and goes back to the page's own topic. */
  function finish() {
    if (!operation) return;
    window.clearTimeout(operation.timer);
    operation = null;
    ctx.topic(kManageTopic);
    void loadConnections();
  }

  /**
   * @param {string} text
   * @param {"info" | "done" | "failed"} kind
   */
  function log(text, kind = "info") {
    activityList.append(h("li", { class: `manage-log-${kind}` }, timeElement(new Date().toISOString()), " ", text));
    while (activityList.childElementCount > 50) activityList.firstElementChild?.remove();
    activityBox.hidden = false;
  }

  /** @param {string} category */
  function reloadCategory(category) {
    if (busy()) return;
    const at = new Date().toISOString();
    if (!perm.view(category)) {
      // Without the view permission the category's topic is refused: the reload runs unseen.
      if (!ctx.socket.send(Inbound.ReceivedCmdReloadGroupTasks, { category })) toast(kNotConnected, "error");
      else reloads.set(category, { phase: "blind", at });
      draw();
      return;
    }
    const timer = window.setTimeout(() => {
      reloads.set(category, { phase: "unknown", at: new Date().toISOString(), note: "The server did not answer." });
      finish();
      draw();
    }, kReloadTimeoutMs);
    if (begin({ kind: "reload", category, timer, started: false }, categoryTopic(category), Inbound.ReceivedCmdReloadGroupTasks, { category })) {
      reloads.set(category, { phase: "sent", at });
    }
    draw();
  }

  /**
   * @param {string} category
   * @param {string} groupId
   * @param {string} name
   */
  function installGroup(category, groupId, name) {
    if (busy()) return;
    const key = installKey(category, groupId);
    const timer = window.setTimeout(() => {
      installs.set(key, { phase: "unknown", at: new Date().toISOString(), note: "No answer; look at the group-task log." });
      finish();
      draw();
    }, kInstallTimeoutMs);
    if (begin({ kind: "install", category, groupId, timer, started: false }, categoryTopic(category),
      Inbound.ReceivedCmdGroupTasksInstallPythonPackages, { category, groupId })) {
      installs.set(key, { phase: "sent", at: new Date().toISOString() });
      log(`Installation of the packages of ${name} (${category}) requested.`);
    }
    draw();
  }

  function installGlobal() {
    if (busy()) return;
    // Messages about the global requirements reach every topic under "/group-tasks/"; the page takes
    // that of a category the user may view (a topic the server accepts from this user).
    const viewable = store.viewableCategories()[0];
    if (viewable === undefined) {
      if (!ctx.socket.send(Inbound.ReceivedCmdGroupTasksInstallGlobalPythonPackages, {})) toast(kNotConnected, "error");
      else installs.set(kGlobalKey, { phase: "blind", at: new Date().toISOString() });
      draw();
      return;
    }
    const timer = window.setTimeout(() => {
      installs.set(kGlobalKey, { phase: "unknown", at: new Date().toISOString(), note: "No answer; look at the group-task log." });
      finish();
      draw();
    }, kInstallTimeoutMs);
    if (begin({ kind: "global", timer, started: false }, categoryTopic(viewable), Inbound.ReceivedCmdGroupTasksInstallGlobalPythonPackages, {})) {
      installs.set(kGlobalKey, { phase: "sent", at: new Date().toISOString() });
      log("Installation of the global requirements requested.");
    }
    draw();
  }

  function checkCategories() {
    if (checkPending) return;
    if (!ctx.socket.send(Inbound.ReceivedCmdAdminAreaManageCheckWhichCategoriesAreAvailable, {})) {
      toast(kNotConnected, "error");
      return;
    }
    checkPending = true;
    checkTimer = window.setTimeout(() => {
      checkPending = false;
      toast("The server did not answer the check. The groups folder may not be readable.", "error");
      draw();
    }, kCheckTimeoutMs);
    draw();
  }

  function addConnection() {
    if (adding) return;
    const displayName = nameInput.value.trim();
    const address = addressInput.value.trim();
    addressField.setError(address ? "" : "Enter the server's address.");
    if (!address) {
      addressInput.focus();
      return;
    }
    if (!ctx.socket.send(Inbound.ReceivedCmdAdminAreaManageAddLogManagerServerConnection, { DisplayName: displayName, Address: address })) {
      toast(kNotConnected, "error");
      return;
    }
    adding = { displayName, address, timer: window.setTimeout(() => {
      adding = null;
      toast("The server did not confirm the new connection.", "error");
      draw();
    }, kAddTimeoutMs) };
    draw();
  }

  /** @param {Connection} connection */
  function confirmRemove(connection) {
    const name = connection.DisplayName || connection.Address || connection.Id;
    /** @type {HTMLDialogElement} */
    let dialog;
    const yes = button("Remove", () => {
      dialog.close();
      if (!ctx.socket.send(Inbound.ReceivedCmdAdminAreaManageDeleteLogManagerServerConnection, { Id: connection.Id })) {
        toast(kNotConnected, "error");
        return;
      }
      removing.add(connection.Id);
      draw();
    }, { kind: "danger" });
    dialog = modal("Remove log manager server connection", [
      h("p", null, `Remove the connection “${name}”`, connection.Address && connection.DisplayName ? ` (${connection.Address})` : "", "?"),
      h("div", { class: "dialog-actions" }, button("Cancel", () => dialog.close()), yes),
    ], { onClose: () => {
      if (openDialog === dialog) openDialog = null;
      const again = connectionsSection.querySelector(`[data-key="${CSS.escape(`remove:${connection.Id}`)}"]`);
      const fallback = connectionsSection.querySelector("h2");
      if (again instanceof HTMLElement) again.focus();
      else if (fallback instanceof HTMLElement) {
        fallback.tabIndex = -1;
        fallback.focus();
      }
    } });
    openDialog = dialog;
    yes.focus();
  }

  // ------------------------------------------------------------------------------------ live

  ctx.on(Outbound.SentCmdReloadingGroupTasks, (body) => {
    if (operation?.kind !== "reload" || body !== operation.category) return;
    operation.started = true;
    reloads.set(operation.category, { phase: "busy", at: new Date().toISOString() });
    draw();
  });

  ctx.on(Outbound.SentCmdGroupTasksReloaded, (body) => {
    if (operation?.kind !== "reload" || !operation.started) return;
    const category = operation.category;
    const at = new Date().toISOString();
    if (body?.Category === category) {
      const groups = Array.isArray(body.CategoryGroups) ? body.CategoryGroups : [];
      groupsByCategory.set(category, { groups, error: "" });
      reloads.set(category, { phase: "done", at, note: groups.length === 1 ? "1 group" : `${groups.length} groups` });
    } else if (body?.RemovedCategory === category) {
      groupsByCategory.delete(category);
      reloads.set(category, { phase: "failed", at, note: "No group of this category is left; its permissions were removed." });
      toast(`${category}: no group is left; the category was removed.`);
    } else {
      return;
    }
    finish();
    draw();
  });

  /**
   * @param {any} body
   * @param {"busy" | "done" | "failed"} phase
   */
  function groupInstallMessage(body, phase) {
    if (operation?.kind !== "install" || body?.Category !== operation.category || body?.GroupId !== operation.groupId) return;
    const { category, groupId } = operation;
    const name = groupsByCategory.get(category)?.groups?.find((group) => group.id === groupId)?.name || groupId;
    if (phase !== "busy" && !operation.started) {
      log(`An installation of the packages of ${name} (${category}) that another user asked for `
        + `${phase === "done" ? "ended" : "failed"}; ours comes next.`);
      return;
    }
    operation.started = true;
    installs.set(installKey(category, groupId), { phase, at: new Date().toISOString() });
    if (phase === "busy") log(`Installing the packages of ${name} (${category})…`);
    else if (phase === "done") log(`The packages of ${name} (${category}) were installed.`, "done");
    else log(`Installing the packages of ${name} (${category}) failed. The installer's error is in the group-task log.`, "failed");
    if (phase !== "busy") finish();
    draw();
  }

  ctx.on(Outbound.SentCmdInstallingPythonPackages, (body) => groupInstallMessage(body, "busy"));
  ctx.on(Outbound.SentCmdInstallingPythonPackagesFailed, (body) => groupInstallMessage(body, "failed"));
  ctx.on(Outbound.SentCmdInstallingPythonPackagesFinished, (body) => groupInstallMessage(body, "done"));

  /** @param {"busy" | "done" | "failed"} phase */
  function globalInstallMessage(phase) {
    if (operation?.kind !== "global") return;
    if (phase !== "busy" && !operation.started) {
      log(`An installation of the global requirements that another user asked for ${phase === "done" ? "ended" : "failed"}; `
        + "ours comes next.");
      return;
    }
    operation.started = true;
    installs.set(kGlobalKey, { phase, at: new Date().toISOString() });
    if (phase === "busy") log("Installing the global requirements…");
    else if (phase === "done") log(`The global requirements were installed.`, "done");
    else log(`Installing the global requirements failed. The installer's error is in the group-task log.`, "failed");
    if (phase !== "busy") finish();
    draw();
  }

  ctx.on(Outbound.SentCmdInstallingGlobalPythonPackages, () => globalInstallMessage("busy"));
  ctx.on(Outbound.SentCmdInstallingGlobalPythonPackagesFailed, () => globalInstallMessage("failed"));
  ctx.on(Outbound.SentCmdInstallingGlobalPythonPackagesFinished, () => globalInstallMessage("done"));

  // A check answers every connection with the categories now loaded (a check by another
  // administrator shows here too).
  ctx.on(Outbound.SentCmdAdminAreaManageCheckedForAvailableCategories, (body) => {
    if (!body || !("AvailableCategories" in body)) return;
    /** @type {string[]} */
    const categories = Array.isArray(body.AvailableCategories) ? body.AvailableCategories.map(String) : [];
    checkResult = {
      at: new Date().toISOString(),
      categories,
      added: categories.filter((category) => !knownCategories.includes(category)),
      removed: knownCategories.filter((category) => !categories.includes(category)),
    };
    knownCategories = categories;
    checkPending = false;
    window.clearTimeout(checkTimer);
    // The check may have read group folders again.
    groupsByCategory.clear();
    draw();
    void loadGroups();
  });

  ctx.on(Outbound.SentCmdAdminAreaManageLogManagerServerConnectionAdded, (/** @type {Connection} */ connection) => {
    if (!connection?.Id) return;
    connections.set(String(connection.Id), connection);
    if (adding && adding.displayName === connection.DisplayName && adding.address === connection.Address) {
      window.clearTimeout(adding.timer);
      adding = null;
      nameInput.value = "";
      addressInput.value = "";
      toast(`Connection “${connection.DisplayName || connection.Address}” added.`);
    }
    draw();
  });

  ctx.on(Outbound.SentCmdAdminAreaManageLogManagerServerConnectionRemoved, (body) => {
    const id = String(body ?? "");
    connections.delete(id);
    removing.delete(id);
    draw();
  });

  // A refused command (the shell shows "You may not do this") gets no other answer: nothing this page
  // waits for will come. The message does not say which command was refused, so every wait ends.
  ctx.on(Outbound.SentCmdErrorNoPermissions, () => {
    const note = "The server refused it.";
    const at = new Date().toISOString();
    if (operation?.kind === "reload") reloads.set(operation.category, { phase: "unknown", at, note });
    else if (operation?.kind === "install") installs.set(installKey(operation.category, operation.groupId), { phase: "unknown", at, note });
    else if (operation?.kind === "global") installs.set(kGlobalKey, { phase: "unknown", at, note });
    finish();
    if (adding) window.clearTimeout(adding.timer);
    adding = null;
    removing.clear();
    checkPending = false;
    window.clearTimeout(checkTimer);
    draw();
  });

  // Permissions and categories may change while the page is open (roles, reloads, checks).
  let shownFor = permissionKey();
  ctx.cleanup(store.onChange(() => {
    const key = permissionKey();
    if (!ctx.alive() || key === shownFor) return;
    shownFor = key;
    const missing = store.me.AvailableCategories.some((category) =>
      perm.install(category) && perm.view(category) && !groupsByCategory.has(category));
    draw();
    if (missing) void loadGroups();
  }));

  function permissionKey() {
    const categories = store.me.AvailableCategories;
    return [perm.check(), perm.add(), perm.remove(), perm.global(),
      ...categories.map((c) => `${c}:${perm.view(c)}${perm.reload(c)}${perm.install(c)}`)].join("|");
  }

  // After a reconnect whatever was under way may have ended unseen: its result is in the log.
  ctx.onReconnect(() => {
    if (operation) {
      const note = "The connection was lost meanwhile; look at the group-task log.";
      const at = new Date().toISOString();
      if (operation.kind === "reload") reloads.set(operation.category, { phase: "unknown", at, note });
      else if (operation.kind === "install") installs.set(installKey(operation.category, operation.groupId), { phase: "unknown", at, note });
      else installs.set(kGlobalKey, { phase: "unknown", at, note });
    }
    finish();
    groupsByCategory.clear();
    draw();
    void loadGroups();
    void loadConnections();
  });

  draw();
  await Promise.all([loadConnections(), loadGroups()]);
}

/**
 * @param {string} category
 * @param {string} groupId
 */
function installKey(category, groupId) {
  return `group:${category}\u0000${groupId}`;
}

/**
 * Draws a part of the page again and gives the focus back to the element that had it (found by its
 * `data-key`), so that a live update does not throw a keyboard user out of the page.
 * @param {HTMLElement} container
 * @param {() => void} drawPart
 */
function keepingFocus(container, drawPart) {
  const active = document.activeElement;
  const key = active instanceof HTMLElement && container.contains(active) ? active.dataset.key : undefined;
  const inForm = active instanceof HTMLElement && active.closest("form") && container.contains(active) ? active : null;
  drawPart();
  if (inForm && inForm.isConnected) {
    inForm.focus();
    return;
  }
  if (key === undefined) return;
  const again = container.querySelector(`[data-key="${CSS.escape(key)}"]`);
  if (again instanceof HTMLElement) again.focus();
}
