// "Scanners": the registered scanners, who uses each one and when it was last used; "Use" takes a
// scanner (taking it over from whoever holds it), "Release" frees it, whoever holds it.
//
// The server announces every take and release to every connection (message 13), and the scanner a
// deleted user held is released with the deletion's message 27, which reaches the topic "/users"; the
// page holds that topic, which also keeps the user names it shows current. A command changes nothing
// on the page by itself: the row changes when the server's message says it did.

import { button, h, replace, timeElement } from "../dom.js";
import { Inbound, Outbound } from "../protocol.js";

/**
 * @typedef {object} ScannerEntry  one scanner as GET /v1/scanners lists it
 * @property {string} Id
 * @property {string} Name
 * @property {string} UsedByUserId  "" when nobody uses it
 * @property {string} UserAgent
 * @property {string} LastUsed
 * @property {string} RegisteredAt
 */

/** @param {import("../router.js").PageContext} ctx */
export async function render(ctx) {
  const { main, store, socket } = ctx;
  const status = h("p", { class: "muted scanners-summary", role: "status" });
  const body = h("tbody");
  const table = h("div", { class: "table-wrap" }, h("table", { class: "table table-stack scanners-table" },
    h("caption", { class: "sr-only" }, "Scanners and who uses them"),
    h("thead", null, h("tr", null,
      h("th", { scope: "col" }, "Scanner"),
      h("th", { scope: "col" }, "Used by"),
      h("th", { scope: "col" }, "Last used"),
      h("th", { scope: "col" }, h("span", { class: "sr-only" }, "Actions")))),
    body));
  table.hidden = true;
  main.append(h("h1", null, "Scanners"), status, table);

  /** @type {Map<string, ScannerEntry>} */
  let scanners = new Map();
  /** Row elements by scanner id, so that an update keeps the other rows (and the focus) in place. */
  /** @type {Map<string, HTMLTableRowElement>} */
  const rows = new Map();
  /** Changes announced while the list is being read; applied to the list the read returns. */
  /** @type {[string, string][] | null} */
  let changedWhileLoading = [];

  /**
   * Who uses a scanner, as the page says it.
   * @param {string} userId
   */
  const userText = (userId) => {
    if (!userId) return h("span", { class: "muted" }, "Nobody");
    if (userId === store.me.UserId) return h("strong", null, "You");
    const user = store.users.get(userId);
    return user ? user.Username : h("span", { class: "muted" }, "Unknown user");
  };

  /** @param {ScannerEntry} scanner */
  const rowOf = (scanner) => {
    const name = scanner.Name || scanner.Id;
    const mine = scanner.UsedByUserId !== "" && scanner.UsedByUserId === store.me.UserId;
    const actions = [];
    if (!mine) {
      const use = button("Use", () => send(scanner.Id, Inbound.ReceivedCmdScannersUseScanners),
        { kind: "primary" });
      use.setAttribute("aria-label", `Use ${name}`);
      actions.push(use);
    }
    if (scanner.UsedByUserId) {
      const release = button("Release", () => send(scanner.Id, Inbound.ReceivedCmdScannersDisconnectScanner));
      release.setAttribute("aria-label", `Release ${name}`);
      actions.push(release);
    }
    return h("tr", { "data-scanner-id": scanner.Id, class: scanner.UsedByUserId ? "scanner-used" : null },
      h("td", { "data-label": "Scanner" }, h("span", { class: "scanner-name" }, name)),
      h("td", { "data-label": "Used by" }, userText(scanner.UsedByUserId)),
      h("td", { "data-label": "Last used" }, timeElement(scanner.LastUsed)),
      h("td", { class: "scanner-actions" }, h("span", { class: "row" }, actions)));
  };

  /** @param {string} id */
  const showRow = (id) => {
    const scanner = scanners.get(id);
    const old = rows.get(id);
    if (!scanner || !old) return;
    const focused = old.contains(document.activeElement) ? document.activeElement?.textContent ?? "" : null;
    const fresh = rowOf(scanner);
    old.replaceWith(fresh);
    rows.set(id, fresh);
    // Keyboard users stay on the row whose button they pressed: on the same button when it is still
    // there, else on the row's other one ("Use" becomes "Release").
    if (focused !== null) {
      const buttons = [...fresh.querySelectorAll("button")];
      (buttons.find((b) => b.textContent === focused) ?? buttons[0])?.focus();
    }
  };

  const showSummary = () => {
    const all = [...scanners.values()];
    const used = all.filter((scanner) => scanner.UsedByUserId).length;
    const mine = all.filter((scanner) => scanner.UsedByUserId && scanner.UsedByUserId === store.me.UserId).length;
    status.textContent = all.length === 0 ? "No scanners are registered."
      : `${all.length === 1 ? "1 scanner" : `${all.length} scanners`}, ${used} in use${mine ? `, ${mine} by you` : ""}.`;
  };

  const showAll = () => {
    rows.clear();
    const sorted = [...scanners.values()];
    replace(body, sorted.map((scanner) => {
      const row = rowOf(scanner);
      rows.set(scanner.Id, row);
      return row;
    }));
    table.hidden = sorted.length === 0;
    showSummary();
  };

  /**
   * @param {string} id
   * @param {number} cmd
   */
  const send = (id, cmd) => {
    if (!socket.send(cmd, { ScannerId: id })) status.textContent = "Not connected: try again when the connection is back.";
  };

  /**
   * A scanner's user changed (message 13, or 27 for a deleted user's scanner).
   * @param {string} id
   * @param {string} userId
   */
  const usedBy = (id, userId) => {
    if (changedWhileLoading) changedWhileLoading.push([id, userId]);
    const scanner = scanners.get(id);
    if (!scanner) return;  // not listed: the server announces ids that name no scanner as well
    scanner.UsedByUserId = userId;
    showRow(id);
    showSummary();
  };

  ctx.topic("/users");
  ctx.on(Outbound.SentCmdUpdateScannerUsedBy, (message) => {
    if (typeof message?.ScannerId === "string") usedBy(message.ScannerId, String(message.UsedByUserId ?? ""));
  });
  ctx.on(Outbound.SentCmdAllUsersUserDeleted, (message) => {
    if (typeof message?.ScannerId === "string" && message.ScannerId) usedBy(message.ScannerId, "");
  });
  // A user renamed, created or deleted: the names in the rows follow.
  ctx.cleanup(store.onChange(() => {
    if (changedWhileLoading) return;
    for (const id of rows.keys()) showRow(id);
  }));

  status.textContent = "Loading…";
  try {
    const [list] = await Promise.all([ctx.api("GET", "/v1/scanners"), store.loadUsers()]);
    if (!ctx.alive()) return;
    scanners = new Map((Array.isArray(list) ? list : []).map((/** @type {ScannerEntry} */ scanner) =>
      [String(scanner.Id), { ...scanner, Id: String(scanner.Id), UsedByUserId: String(scanner.UsedByUserId ?? "") }]));
  } catch {
    if (!ctx.alive()) return;
    status.textContent = "The scanners could not be read. Reload the page to try again.";
    changedWhileLoading = null;
    return;
  }
  const changes = changedWhileLoading;
  changedWhileLoading = null;
  for (const [id, userId] of changes) {
    const scanner = scanners.get(id);
    if (scanner) scanner.UsedByUserId = userId;
  }
  showAll();
}
