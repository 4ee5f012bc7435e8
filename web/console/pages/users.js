// "Online users": who is online now and when the others were last seen, kept live by message 39
// (the store applies it, and the avatar, user and deactivation messages, while this page holds the
// "/users" topic).
//
// Deactivated users are left out: they cannot sign in (deactivation ends their sessions), so they are
// never online, and their last visit answers no question of someone looking for a colleague. A line
// under the list says how many are left out, so that nobody seems to be missing without a reason.

import { button, formatDate, h, timeElement } from "../dom.js";

/** @typedef {import("../store.js").UserEntry} UserEntry */

/** @param {import("../router.js").PageContext} ctx */
export async function render(ctx) {
  const { main, store } = ctx;
  const status = h("p", { class: "muted users-summary", role: "status" });
  const onlineList = h("ul", { class: "user-list", "aria-labelledby": "users-online" });
  const offlineList = h("ul", { class: "user-list", "aria-labelledby": "users-offline" });
  const onlineHeading = h("h2", { id: "users-online" });
  const offlineHeading = h("h2", { id: "users-offline" });
  const leftOut = h("p", { class: "muted" });
  // Each list shows its first entries; "Show more" adds the next ones. Thousands of entries in the
  // document would make every presence change lay all of them out again.
  const limits = { online: kShownAtFirst, offline: kShownAtFirst };
  const onlineMore = button("Show more", () => {
    limits.online += kShownAtFirst;
    drawLists();
  });
  const offlineMore = button("Show more", () => {
    limits.offline += kShownAtFirst;
    drawLists();
  });
  onlineMore.setAttribute("aria-label", "Show more online users");
  offlineMore.setAttribute("aria-label", "Show more offline users");
  const onlineRest = h("p", { class: "muted user-list-rest" });
  const offlineRest = h("p", { class: "muted user-list-rest" });
  main.append(h("h1", null, "Online users"), status, onlineHeading, onlineList, h("div", { class: "row" }, onlineRest, onlineMore),
    offlineHeading, offlineList, h("div", { class: "row" }, offlineRest, offlineMore), leftOut);

  /**
   * Every listed user's entry, by id.
   * @type {Map<string, Item>}
   */
  const items = new Map();
  /** @type {Item[]} online users by name */
  let online = [];
  /** @type {Item[]} offline users, last seen first */
  let offline = [];
  const nobodyOnline = h("li", { class: "empty" }, "Nobody is online.");
  const everyoneOnline = h("li", { class: "empty" }, "Everyone is online.");
  let shownOnce = false;

  // With thousands of users and a stream of presence messages, a frame's change moves a few entries:
  // only those are taken out of their list and put in again at their place, and only their items are
  // built again. The lists are sorted in full on the first show and when many entries changed at once.
  const show = () => {
    let deactivated = 0;
    /** @type {Item[]} */
    const changed = [];
    /** @type {Item[]} */
    const gone = [];
    /** @type {Set<string>} */
    const present = new Set();
    for (const user of store.users.values()) {
      if (user.Deactivated) {
        deactivated += 1;
        continue;
      }
      present.add(user.Id);
      const key = fingerprint(user);
      const item = items.get(user.Id);
      if (item && item.key === key) continue;
      if (item) gone.push({ ...item });
      const fresh = newItem(user, key);
      items.set(user.Id, fresh);
      changed.push(fresh);
    }
    for (const [id, item] of items) {
      if (!present.has(id)) {
        items.delete(id);
        gone.push(item);
      }
    }
    if (shownOnce && changed.length === 0 && gone.length === 0) {
      showCounts(deactivated);
      return;
    }
    if (!shownOnce || changed.length + gone.length > kFullSortAbove) {
      const all = [...items.values()];
      online = all.filter((item) => item.online).sort(byName);
      offline = all.filter((item) => !item.online).sort(bySeen);
    } else {
      for (const item of gone) {
        const list = item.online ? online : offline;
        const at = list.findIndex((entry) => entry.id === item.id);
        if (at >= 0) list.splice(at, 1);
      }
      for (const item of changed) {
        if (item.online) online.splice(insertionPoint(online, item, byName), 0, item);
        else offline.splice(insertionPoint(offline, item, bySeen), 0, item);
      }
    }
    shownOnce = true;
    drawLists();
    showCounts(deactivated);
  };

  const drawLists = () => {
    drawList(onlineList, online, limits.online, nobodyOnline, onlineRest, onlineMore);
    drawList(offlineList, offline, limits.offline, everyoneOnline, offlineRest, offlineMore);
  };

  /**
   * @param {HTMLElement} list
   * @param {Item[]} entries
   * @param {number} limit
   * @param {HTMLElement} empty
   * @param {HTMLElement} rest
   * @param {HTMLButtonElement} more
   */
  const drawList = (list, entries, limit, empty, rest, more) => {
    const shown = entries.slice(0, limit);
    syncList(list, shown.length ? shown.map((item) => elementOf(item, store.me.UserId)) : [empty]);
    const hidden = entries.length - shown.length;
    rest.textContent = hidden > 0 ? `${hidden} more not shown.` : "";
    rest.hidden = hidden === 0;
    more.hidden = hidden === 0;
  };

  /** @param {number} deactivated */
  const showCounts = (deactivated) => {
    onlineHeading.textContent = `Online now (${online.length})`;
    offlineHeading.textContent = `Offline (${offline.length})`;
    leftOut.textContent = deactivated === 0 ? ""
      : deactivated === 1 ? "1 deactivated user is not listed." : `${deactivated} deactivated users are not listed.`;
    leftOut.hidden = deactivated === 0;
  };

  // Presence reaches this tab only while it is subscribed to "/users": subscribe, then read the list,
  // which the store corrects by any message that arrives while the read is under way.
  ctx.topic("/users");
  ctx.cleanup(store.onChange(show));
  // After a reconnect the shell has read the user list again already.
  ctx.onReconnect(show);
  status.textContent = "Loading…";
  show();
  try {
    await store.loadUsers();
    status.textContent = "";
  } catch {
    if (ctx.alive()) status.textContent = "The list could not be read again; it may be out of date.";
  }
  if (ctx.alive()) show();
}

/**
 * @typedef {object} Item  one listed user as last shown
 * @property {string} id
 * @property {string} name
 * @property {boolean} online
 * @property {number} seen  when last seen (ms since the epoch), 0 for never
 * @property {string} key  the user's fields it shows (see `fingerprint`)
 * @property {UserEntry} user
 * @property {HTMLLIElement | null} element  built when first shown
 */

/** More changes in one frame than this sort the lists in full instead of moving entries. */
const kFullSortAbove = 200;
/** Entries a list shows at first, and how many more "Show more" adds. */
const kShownAtFirst = 100;

const collator = new Intl.Collator(undefined, { sensitivity: "base" });

/** Online users by name. */
const byName = (/** @type {Item} */ a, /** @type {Item} */ b) => collator.compare(a.name, b.name);
/** Offline users last seen first, never seen at the end, then by name. */
const bySeen = (/** @type {Item} */ a, /** @type {Item} */ b) => b.seen - a.seen || byName(a, b);

/**
 * Where `item` goes in the sorted `list` (after the entries that sort equal).
 * @param {Item[]} list
 * @param {Item} item
 * @param {(a: Item, b: Item) => number} order
 */
function insertionPoint(list, item, order) {
  let low = 0;
  let high = list.length;
  while (low < high) {
    const middle = (low + high) >>> 1;
    if (order(list[middle], item) <= 0) low = middle + 1;
    else high = middle;
  }
  return low;
}

/**
 * Makes `list` hold exactly `wanted`, in order, moving only the elements that are not in place.
 * @param {HTMLElement} list
 * @param {Element[]} wanted
 */
function syncList(list, wanted) {
  const keep = new Set(wanted);
  for (const child of [...list.children]) if (!keep.has(child)) child.remove();
  for (let i = 0; i < wanted.length; i += 1) {
    const current = list.children[i];
    if (current !== wanted[i]) list.insertBefore(wanted[i], current ?? null);
  }
}

/**
 * The list element of an item, built when first needed.
 * @param {Item} item
 * @param {string} myId
 */
function elementOf(item, myId) {
  item.element ??= userItem(item.user, myId);
  return item.element;
}

/**
 * Everything an item shows of a user and where it sorts.
 * @param {UserEntry} user
 */
function fingerprint(user) {
  return [user.Username, user.Avatar, user.ConnectionStatus, user.LastOnline].join("\u0000");
}

/**
 * @param {UserEntry} user
 * @param {string} key
 * @returns {Item}
 */
function newItem(user, key) {
  return { id: user.Id, name: user.Username, online: user.ConnectionStatus === 1, seen: seenAt(user), key,
    user, element: null };
}

/**
 * When a user was last seen (ms since the epoch), 0 for never.
 * @param {UserEntry} user
 */
function seenAt(user) {
  if (formatDate(user.LastOnline) === "—") return 0;
  return new Date(user.LastOnline).getTime();
}

/**
 * One user: avatar, name and presence.
 * @param {UserEntry} user
 * @param {string} myId
 */
function userItem(user, myId) {
  const online = user.ConnectionStatus === 1;
  const presence = online ? h("span", { class: "presence presence-online" }, "Online")
    : seenAt(user) === 0 ? h("span", { class: "presence" }, "Not seen yet")
    : h("span", { class: "presence" }, "Last seen ", timeElement(user.LastOnline));
  return h("li", { class: "user-item", "data-user-id": user.Id },
    avatar(user),
    h("span", { class: "user-text" },
      h("span", { class: "user-name" }, user.Username, user.Id === myId ? h("span", { class: "muted" }, " (you)") : null),
      presence));
}

/**
 * The user's picture, or the first letter of the name; decorative (the name is next to it).
 * @param {UserEntry} user
 */
function avatar(user) {
  return h("span", { class: "avatar", "aria-hidden": "true" },
    user.Avatar ? h("img", { src: `/avatars/${encodeURIComponent(user.Avatar)}`, alt: "" })
      : user.Username.slice(0, 1).toUpperCase());
}
