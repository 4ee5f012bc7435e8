// "Notifications": the signed-in user's notifications, newest first, ten to a page as the server pages
// them; delete one (command 25) or all (command 24). New ones (message 41) and deletions made in any tab
// (messages 42, 43) show at once. The bell's count is kept by the store from the same messages.
//
// A notification's "Type" is a number the server gives no meaning, so it is not shown.

import { Inbound, Outbound } from "../protocol.js";
import { button, h, modal, pager as pagerNav, replace, timeElement, toast, uniqueId } from "../dom.js";

/**
 * @typedef {object} Notification
 * @property {string} Id
 * @property {number} Type
 * @property {string} UserId
 * @property {string} Title
 * @property {string} CreatedAt
 */

/** Rows per page of `GET /v1/notifications`. */
export const kPageSize = 10;

const kNotConnected = "Not connected to the server: nothing was deleted. Try again when the connection is back.";

/** @param {import("../router.js").PageContext} ctx */
export async function render(ctx) {
  const { main, socket, api } = ctx;
  let page = 1;
  let totalPages = 0;
  /** @type {Notification[]} */
  let rows = [];
  let loaded = false;
  /** Deletions sent and not yet announced back (their buttons ignore further presses). */
  const pending = new Set();
  /** Numbers the reads, so that only the latest answer is shown. */
  let readSeq = 0;
  /**
   * What messages announced while a read is under way: its answer may be older than they are.
   * @type {{ added: Notification[], deleted: Set<string> }}
   */
  let duringRead = { added: [], deleted: new Set() };

  /** @param {Notification[]} list */
  const newestFirst = (list) =>
    list.sort((a, b) => Date.parse(b.CreatedAt) - Date.parse(a.CreatedAt)).slice(0, kPageSize);

  const heading = h("h1", { tabindex: "-1" }, "Notifications");
  const status = h("p", { class: "sr-only", role: "status" });
  const deleteAll = button("Delete all", () => confirmDeleteAll(), { kind: "danger" });
  const list = h("ul", { class: "notification-list", "aria-label": "Notifications" });
  const pager = pagerNav("Pages", (wanted) => goTo(wanted), { previous: "Previous", next: "Next" });
  main.append(heading, h("div", { class: "row row-between notifications-bar" }, status, deleteAll), list, pager);

  /** Shows the rows, keeping the keyboard focus on the row it was on (or the one that took its place). */
  const show = () => {
    const active = document.activeElement;
    const hadFocus = active instanceof HTMLElement && main.contains(active) && active !== heading;
    const focusedRow = active instanceof HTMLElement ? active.closest("li[data-id]") : null;
    const focusedIndex = focusedRow ? [...list.children].indexOf(focusedRow) : -1;

    if (!loaded) replace(list, h("li", { class: "empty" }, "Loading…"));
    else if (rows.length === 0) replace(list, h("li", { class: "empty" }, "You have no notifications."));
    else replace(list, rows.map((row) => item(row)));
    deleteAll.disabled = rows.length === 0;
    pager.show(page, totalPages);

    if (!hadFocus) return;
    if (focusedRow) {
      const id = focusedRow.getAttribute("data-id");
      const buttons = [...list.querySelectorAll("li[data-id] button")];
      const same = list.querySelector(`li[data-id="${CSS.escape(id ?? "")}"] button`);
      const target = same ?? buttons[Math.min(focusedIndex, buttons.length - 1)];
      if (target instanceof HTMLElement) target.focus();
      else heading.focus();
    } else if (!main.contains(document.activeElement) || isDisabled(document.activeElement)) {
      heading.focus();
    }
  };

  /** @param {Notification} row */
  const item = (row) => {
    const titleId = uniqueId("notification");
    const remove = button("Delete", () => {
      if (pending.has(row.Id)) return;
      if (!socket.send(Inbound.ReceivedCmdDeleteOneNotification, { notificationId: row.Id })) {
        toast(kNotConnected, "error");
        return;
      }
      pending.add(row.Id);
      remove.setAttribute("aria-disabled", "true");
    }, { kind: "danger" });
    remove.classList.add("btn-small");
    remove.setAttribute("aria-describedby", titleId);
    if (pending.has(row.Id)) remove.setAttribute("aria-disabled", "true");
    return h("li", { class: "notification", "data-id": row.Id },
      h("div", { class: "notification-text" },
        h("p", { class: "notification-title", id: titleId }, row.Title),
        h("p", { class: "muted notification-time" }, timeElement(row.CreatedAt))),
      remove);
  };

  /** Reads the current page; an empty page past the end goes to the last page. */
  const read = async () => {
    const seq = ++readSeq;
    duringRead = { added: [], deleted: new Set() };
    const announced = duringRead;
    let answer;
    try {
      answer = await api("GET", "/v1/notifications", { query: { page } });
    } catch {
      if (ctx.alive() && seq === readSeq) {
        loaded = true;
        status.textContent = "";
        replace(list, h("li", { class: "error", role: "alert" }, "The notifications could not be read. Reload the page to try again."));
      }
      return;
    }
    if (!ctx.alive() || seq !== readSeq) return;
    rows = Array.isArray(answer?.Notifications) ? answer.Notifications.map(toNotification) : [];
    rows = rows.filter((row) => !announced.deleted.has(row.Id));
    if (page === 1) {
      const missing = announced.added.filter((added) => !rows.some((row) => row.Id === added.Id));
      if (missing.length) rows = newestFirst([...missing, ...rows]);
    }
    totalPages = Number(answer?.TotalPages ?? 0);
    loaded = true;
    if (rows.length === 0 && page > 1 && totalPages >= 1) {
      page = totalPages;
      await read();
      return;
    }
    show();
  };

  /** @param {number} target */
  const goTo = (target) => {
    page = Math.max(1, target);
    void read();
  };

  const confirmDeleteAll = () => {
    const count = ctx.store.me.TotalNotifications;
    const dialog = modal("Delete all notifications?", [
      h("p", null, count === 1 ? "Your notification will be deleted." : `All your ${count} notifications will be deleted.`,
        " This cannot be undone."),
      h("div", { class: "dialog-actions" },
        button("Cancel", () => dialog.close()),
        button("Delete all", () => {
          if (!socket.send(Inbound.ReceivedCmdDeleteAllNotifications)) toast(kNotConnected, "error");
          dialog.close();
        }, { kind: "danger" })),
    ]);
  };

  ctx.on(Outbound.SentCmdNewNotification, (body) => {
    const added = body?.Notification ? toNotification(body.Notification) : null;
    if (!added) return;
    status.textContent = `New notification: ${added.Title}`;
    duringRead.added.push(added);
    totalPages = Number(body.TotalPages ?? totalPages);
    if (page !== 1) {
      // Every later page moves down by one row.
      void read();
      return;
    }
    if (!rows.some((row) => row.Id === added.Id)) {
      rows = newestFirst([added, ...rows]);
    }
    show();
  });
  ctx.on(Outbound.SentCmdOneNotificationDeleted, (body) => {
    const id = String(body ?? "");
    pending.delete(id);
    duringRead.deleted.add(id);
    const before = rows.length;
    rows = rows.filter((row) => row.Id !== id);
    if (rows.length !== before) {
      status.textContent = "Notification deleted.";
      if (totalPages <= 1) totalPages = rows.length ? 1 : 0;
      show();
    }
    // With more pages, rows move up from the next page (or this page moved).
    if (totalPages > 1) void read();
  });
  ctx.on(Outbound.SentCmdAllNotificationsDeleted, () => {
    readSeq++; // an answer still on its way is older
    pending.clear();
    rows = [];
    page = 1;
    totalPages = 0;
    loaded = true;
    status.textContent = "All notifications deleted.";
    show();
  });
  ctx.onReconnect(() => void read());

  show();
  await read();
}

/**
 * A notification as the server sends it, with its fields typed.
 * @param {any} value
 * @returns {Notification}
 */
function toNotification(value) {
  return {
    Id: String(value?.Id ?? ""),
    Type: Number(value?.Type ?? 0),
    UserId: String(value?.UserId ?? ""),
    Title: String(value?.Title ?? ""),
    CreatedAt: String(value?.CreatedAt ?? ""),
  };
}

/** @param {Element | null} element */
function isDisabled(element) {
  return element instanceof HTMLButtonElement && element.disabled;
}
