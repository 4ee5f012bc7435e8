// "Online users": who is online now and when the others were last seen, kept live by message 39
// (the store applies it, and the avatar, user and deactivation messages, while this page holds the
// "/users" topic).
//
// Deactivated users are left out: they cannot sign in (deactivation ends their sessions), so they are
// never online, and their last visit answers no question of someone looking for a colleague. A line
// under the list says how many are left out, so that nobody seems to be missing without a reason.

import { formatDate, h, replace, timeElement } from "../dom.js";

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
  main.append(h("h1", null, "Online users"), status, onlineHeading, onlineList, offlineHeading, offlineList, leftOut);

  const show = () => {
    const { online, offline, deactivated } = sortUsers([...store.users.values()]);
    onlineHeading.textContent = `Online now (${online.length})`;
    offlineHeading.textContent = `Offline (${offline.length})`;
    replace(onlineList, online.length ? online.map((user) => userItem(user, store.me.UserId))
      : h("li", { class: "empty" }, "Nobody is online."));
    replace(offlineList, offline.length ? offline.map((user) => userItem(user, store.me.UserId))
      : h("li", { class: "empty" }, "Everyone is online."));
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
 * Splits the users: online ones by name, offline ones last seen first (never seen at the end), and the
 * number of deactivated users.
 * @param {UserEntry[]} users
 */
function sortUsers(users) {
  const byName = (/** @type {UserEntry} */ a, /** @type {UserEntry} */ b) =>
    a.Username.localeCompare(b.Username, undefined, { sensitivity: "base" });
  const active = users.filter((user) => !user.Deactivated);
  const online = active.filter((user) => user.ConnectionStatus === 1).sort(byName);
  const offline = active.filter((user) => user.ConnectionStatus !== 1)
    .sort((a, b) => seenAt(b) - seenAt(a) || byName(a, b));
  return { online, offline, deactivated: users.length - active.length };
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
