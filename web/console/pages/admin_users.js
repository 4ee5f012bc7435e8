// "Users": every account with its role, presence and deactivation, and the administration of them:
// create (command 12), change the role (11), deactivate / reactivate (14), delete (13). Each control is
// shown only with its own permission.
//
// The list stays live through the "/users" topic: the store applies new users (26), deletions (27),
// deactivations (28), role changes (23), presence (39) and avatars (10) to `store.users`. With thousands
// of users and a steady stream of presence messages the page never rebuilds the list for a message:
// once per animation frame it compares the users with what its rows show, updates the rows that differ,
// and sorts and filters again only when the set of users, a name or a role changed. Only one page of
// rows exists in the document at a time.

import { ApiError } from "../api.js";
import { button, field, formatDate, h, modal, pager as pagerNav, replace, timeElement, toast, uniqueId } from "../dom.js";
import { Inbound, Outbound } from "../protocol.js";
import * as session from "../session.js";

/** @typedef {import("../store.js").UserEntry} UserEntry */

/**
 * @typedef {object} RoleEntry  one role as `GET /v1/users` lists it
 * @property {string} Id
 * @property {string} DisplayName
 * @property {number} SortingOrder
 */

/**
 * @typedef {object} Row  the table row of one user and what it shows
 * @property {HTMLTableRowElement} tr
 * @property {HTMLElement} name
 * @property {HTMLElement} role
 * @property {HTMLSelectElement | null} roleSelect
 * @property {HTMLElement} presence
 * @property {HTMLElement} state
 * @property {HTMLButtonElement | null} deactivation
 * @property {string} shown  the user's fields as last shown (see `fingerprint`)
 * @property {string} shownRole  the role and role list as last put in `roleSelect`
 */

const kTopic = "/users";
const kPermission = Object.freeze({
  create: "all_users.create_new_user",
  changeRole: "all_users.action.change_role",
  delete: "all_users.action.delete_user",
  deactivation: "all_users.action.user_deactivation",
});
/** Users per page of the list. */
const kPageSize = 50;
/** The server stores a name of 2 to 20 bytes; the sign-in also wants at least 2 characters. */
const kUsername = { minChars: 2, maxBytes: 20 };
/** The sign-in takes passwords of 6 to 64 bytes: an account with another length could never sign in. */
const kPasswordBytes = { min: 6, max: 64 };
/** How long the page waits for the server's answer to a command before it gives up on it. */
const kAnswerTimeoutMs = 10000;
/** Role selects given their options per animation frame. */
const kSelectsPerFrame = 2;
/** How long a role select's value must stay before the change is sent. */
const kRoleSettleMs = 600;

/** The "Result" codes of message 26 sent to the creating session alone. */
const CreateResult = Object.freeze({ UsernameTaken: 0, EmailTaken: 1 });

const kNotConnected = "Not connected to the server. Try again when the connection is back.";

const collator = new Intl.Collator(undefined, { sensitivity: "base", numeric: true });

/** @param {import("../router.js").PageContext} ctx */
export async function render(ctx) {
  const { main, store } = ctx;
  const can = {
    create: store.can(kPermission.create),
    changeRole: store.can(kPermission.changeRole),
    delete: store.can(kPermission.delete),
    deactivation: store.can(kPermission.deactivation),
  };

  /** @type {Map<string, RoleEntry>} */
  let roles = new Map();
  /** The role options of `rolesVersion`, copied into every role select. */
  let roleOptions = { version: -1, template: document.createDocumentFragment() };
  /** Counts the reads of the role list, so that role selects know when to rebuild their options. */
  let rolesVersion = 0;
  /** True while `load` reads the users and roles. */
  let loading = false;
  /**
   * Role ids the list met that the role list did not hold, read again once each.
   * @type {Set<string>}
   */
  const askedForRoles = new Set();
  /** @type {Map<string, Row>} */
  const rows = new Map();
  /**
   * The users that pass the filter, sorted by name.
   * @type {UserEntry[]}
   */
  let listed = [];
  let page = 0;
  /**
   * `orderKey` of every user when the list was last sorted; a name or role change sorts again.
   * @type {Map<string, string>}
   */
  let sortedKeys = new Map();

  const filterInput = h("input", { type: "search", autocomplete: "off", spellcheck: "false",
    placeholder: "Name or role" });
  const filterField = field("Filter users", filterInput);
  filterField.classList.add("admin-users-filter");
  const createButton = can.create ? button("Create user", () => openCreateDialog(), { kind: "primary" }) : null;
  const summary = h("p", { class: "muted admin-users-summary" });
  const announcer = h("p", { class: "sr-only", role: "status", "aria-live": "polite" });
  const loadStatus = h("p", { class: "muted", role: "status" });
  const tbody = h("tbody");
  const pager = pagerNav("Pages of the user list", (wanted) => showPage(wanted - 1),
    { previous: "Previous", next: "Next" });
  const hasActions = can.delete || can.deactivation;

  main.append(
    h("div", { class: "admin-users-head" }, h("h1", null, "Users"), createButton),
    h("div", { class: "admin-users-tools" }, filterField, summary),
    loadStatus,
    announcer,
    h("div", { class: "table-wrap" },
      h("table", { class: "table table-stack admin-users-table" },
        h("caption", { class: "sr-only" }, "Users"),
        h("thead", null, h("tr", null,
          h("th", { scope: "col" }, "Username"),
          h("th", { scope: "col" }, "Role"),
          h("th", { scope: "col" }, "Online"),
          h("th", { scope: "col" }, "Account"),
          hasActions ? h("th", { scope: "col" }, "Actions") : null)),
        tbody)),
    pager);

  // ------------------------------------------------------------------------------- list and rows

  /** @param {string} roleId */
  const roleName = (roleId) => {
    const role = roles.get(roleId);
    if (role) return role.DisplayName;
    return roleId ? "Unknown role" : "No role";
  };

  const filterText = () => filterInput.value.trim().toLocaleLowerCase();

  /** Sorts and filters the users again and shows the current page. */
  const relist = () => {
    const text = filterText();
    const all = [...store.users.values()];
    sortedKeys = new Map(all.map((user) => [user.Id, orderKey(user)]));
    listed = all.filter((user) => !text || user.Username.toLocaleLowerCase().includes(text)
      || roleName(user.RoleId).toLocaleLowerCase().includes(text))
      .sort((a, b) => collator.compare(a.Username, b.Username) || (a.Id < b.Id ? -1 : 1));
    const total = store.users.size;
    summary.textContent = text
      ? `${count(listed.length, "user")} of ${total} match.`
      : `${count(total, "user")}.`;
    showPage(page);
  };

  /** @param {number} wanted */
  function showPage(wanted) {
    const pages = Math.max(1, Math.ceil(listed.length / kPageSize));
    page = Math.min(Math.max(0, wanted), pages - 1);
    const slice = listed.slice(page * kPageSize, (page + 1) * kPageSize);
    const focused = document.activeElement;
    const wantedRows = slice.map((user) => rowOf(user).tr);
    const current = [...tbody.children];
    if (wantedRows.length !== current.length || wantedRows.some((tr, i) => tr !== current[i])) {
      if (slice.length === 0) {
        replace(tbody, h("tr", null, h("td", { colspan: hasActions ? 5 : 4, class: "empty" },
          store.users.size === 0 ? "No users yet." : "No user matches the filter.")));
      } else {
        tbody.replaceChildren(...wantedRows);
      }
      // Moving a row takes the focus from a control in it: give it back. When the row left the page
      // (its user was deleted), the focus goes to the same control of the row now in its place.
      if (focused instanceof HTMLElement && focused !== document.activeElement) {
        if (focused.isConnected) {
          focused.focus({ preventScroll: true });
        } else {
          const index = current.findIndex((tr) => tr.contains(focused));
          if (index >= 0) {
            const rowNow = tbody.children[Math.min(index, tbody.children.length - 1)];
            const same = [...(rowNow?.querySelectorAll("button, select") ?? [])]
              .find((control) => control.textContent === focused.textContent) ?? rowNow?.querySelector("button, select");
            if (same instanceof HTMLElement) same.focus({ preventScroll: true });
            else filterInput.focus({ preventScroll: true });
          }
        }
      }
    }
    // Rows off the page are forgotten (they are built again when shown).
    const onPage = new Set(slice.map((user) => user.Id));
    for (const id of rows.keys()) if (!onPage.has(id)) rows.delete(id);
    pager.show(page + 1, pages);
  }

  /**
   * The row of a user, built when first needed and brought up to date.
   * @param {UserEntry} user
   */
  function rowOf(user) {
    let row = rows.get(user.Id);
    if (!row) {
      row = buildRow(user);
      rows.set(user.Id, row);
    }
    updateRow(row, user);
    return row;
  }

  /** @param {UserEntry} user */
  function buildRow(user) {
    const nameId = uniqueId("user-name");
    const name = h("span", { class: "admin-users-name", id: nameId });
    const roleSelect = can.changeRole ? h("select", { class: "inline", "aria-label": `Role of ${user.Username}` }) : null;
    if (roleSelect) {
      for (const event of ["focus", "pointerdown", "mousedown", "keydown"]) {
        roleSelect.addEventListener(event, () => fillNow(roleSelect));
      }
      // Arrow keys on a closed select change its value at every press: the role is sent once the choice
      // has settled, or when the focus leaves the select.
      roleSelect.addEventListener("change", () => {
        window.clearTimeout(settling.get(user.Id));
        settling.set(user.Id, window.setTimeout(() => sendRole(user.Id, roleSelect), kRoleSettleMs));
      });
      roleSelect.addEventListener("blur", () => {
        if (settling.has(user.Id)) sendRole(user.Id, roleSelect);
      });
    }
    const role = h("td", { "data-label": "Role" }, roleSelect);
    const presence = h("td", { "data-label": "Online" });
    const state = h("td", { "data-label": "Account" });
    const isMe = user.Id === store.me.UserId;
    const deactivation = can.deactivation && !isMe
      ? h("button", { type: "button", class: "btn", "aria-describedby": nameId,
        onclick: () => toggleDeactivation(user.Id) })
      : null;
    const remove = can.delete
      ? h("button", { type: "button", class: "btn btn-danger", "aria-describedby": nameId,
        onclick: () => confirmDelete(user.Id) }, "Delete")
      : null;
    const tr = h("tr", { "data-user-id": user.Id },
      h("td", null, h("span", { class: "admin-users-user" }, avatar(user), name)),
      role, presence, state,
      hasActions ? h("td", { class: "admin-users-actions" }, h("div", { class: "row" }, deactivation, remove)) : null);
    return { tr, name, role, roleSelect, presence, state, deactivation, shown: "", shownRole: "" };
  }

  /**
   * Shows a user's current fields in the row, if they differ from what it shows.
   * @param {Row} row
   * @param {UserEntry} user
   */
  function updateRow(row, user) {
    const key = `${fingerprint(user, roleName(user.RoleId))}\u0000${rolesVersion}`;
    if (row.shown === key) return;
    row.shown = key;
    const isMe = user.Id === store.me.UserId;
    replace(row.name, user.Username, isMe ? h("span", { class: "muted" }, " (you)") : null);
    const avatarElement = row.tr.querySelector(".avatar");
    if (avatarElement) avatarElement.replaceWith(avatar(user));
    if (row.roleSelect) {
      row.roleSelect.setAttribute("aria-label", `Role of ${user.Username}`);
      // The options are built again only when the role or the role list changed, not for presence.
      const roleKey = `${user.RoleId}\u0000${rolesVersion}`;
      if (row.shownRole !== roleKey) {
        row.shownRole = roleKey;
        // A select with hundreds of options costs the browser a measurement of each: a page of them
        // at once is one long task. The select shows the user's role at once and gets the whole list
        // a few rows at a time after the page is drawn, or at once when someone reaches for it.
        const select = row.roleSelect;
        const roleId = user.RoleId;
        replace(select, h("option", { value: roleId }, roleName(roleId)));
        select.value = roleId;
        unfilled.set(select, () => fillRoleSelect(select, roleId));
        scheduleFill();
      }
    } else {
      replace(row.role, roleName(user.RoleId));
    }
    const online = user.ConnectionStatus === 1;
    replace(row.presence, online ? h("span", { class: "presence presence-online" }, "Online")
      : formatDate(user.LastOnline) === "—" ? h("span", { class: "presence" }, "Not seen yet")
      : h("span", { class: "presence" }, "Last seen ", timeElement(user.LastOnline)));
    replace(row.state, user.Deactivated ? h("span", { class: "badge-deactivated" }, "Deactivated")
      : h("span", { class: "muted" }, "Active"));
    if (row.deactivation) row.deactivation.textContent = user.Deactivated ? "Reactivate" : "Deactivate";
  }

  /**
   * Role selects waiting for their options, with what fills them.
   * @type {Map<HTMLSelectElement, () => void>}
   */
  const unfilled = new Map();
  let fillTimer = 0;
  const scheduleFill = () => {
    if (!fillTimer) fillTimer = requestAnimationFrame(fillSome);
  };
  ctx.cleanup(() => cancelAnimationFrame(fillTimer));
  // The cost is in the browser's layout of the frame, so a frame gets a few selects.
  function fillSome() {
    fillTimer = 0;
    if (!ctx.alive()) return;
    for (const select of [...unfilled.keys()].slice(0, kSelectsPerFrame)) fillNow(select);
    if (unfilled.size) scheduleFill();
  }
  /** @param {HTMLSelectElement} select */
  function fillNow(select) {
    const fill = unfilled.get(select);
    if (!fill) return;
    unfilled.delete(select);
    if (select.isConnected) fill();
  }

  /**
   * The roles as options, in their sorting order, with the user's role chosen.
   * @param {HTMLSelectElement} select
   * @param {string} roleId
   */
  function fillRoleSelect(select, roleId) {
    // A page of rows with hundreds of roles each: the options are built once per read of the role list
    // and copied into each select.
    if (roleOptions.version !== rolesVersion) {
      const template = document.createDocumentFragment();
      for (const role of sortedRoles()) template.append(h("option", { value: role.Id }, role.DisplayName));
      roleOptions = { version: rolesVersion, template };
    }
    const options = /** @type {DocumentFragment} */ (roleOptions.template.cloneNode(true));
    if (!roles.has(roleId)) options.prepend(h("option", { value: roleId }, roleName(roleId)));
    select.replaceChildren(options);
    select.value = roleId;
  }

  const sortedRoles = () => [...roles.values()].sort((a, b) => a.SortingOrder - b.SortingOrder
    || collator.compare(a.DisplayName, b.DisplayName));

  // ------------------------------------------------------------------------------ live updates

  let frame = 0;
  const scheduleUpdate = () => {
    if (frame) return;
    frame = requestAnimationFrame(() => {
      frame = 0;
      if (ctx.alive()) update();
    });
  };
  ctx.cleanup(() => cancelAnimationFrame(frame));

  /** Brings the list in line with the store: rows updated in place, or sorted again when needed. */
  function update() {
    let resort = store.users.size !== sortedKeys.size;
    if (!resort) {
      for (const user of store.users.values()) {
        if (sortedKeys.get(user.Id) !== orderKey(user)) {
          resort = true;
          break;
        }
      }
    }
    const missingRole = rolesVersion > 0 && !loading && [...store.users.values()].find((user) => user.RoleId
      && !roles.has(user.RoleId) && !askedForRoles.has(user.RoleId));
    if (missingRole) {
      askedForRoles.add(missingRole.RoleId);
      void load();
    }
    if (resort) {
      relist();
      return;
    }
    for (const [id, row] of rows) {
      const user = store.users.get(id);
      if (user) updateRow(row, user);
    }
  }

  // A role change of this very user reaches the store first; the permissions it took away may hide
  // controls, so the page is drawn again for them (the shell leaves the page if none remains).
  let permissions = [...Object.values(kPermission)].map((name) => store.can(name)).join();
  ctx.cleanup(store.onChange(() => {
    const now = [...Object.values(kPermission)].map((name) => store.can(name)).join();
    if (now !== permissions) {
      permissions = now;
      ctx.refresh();
      return;
    }
    scheduleUpdate();
  }));

  filterInput.addEventListener("input", () => {
    page = 0;
    relist();
  });

  // ----------------------------------------------------------------------------------- actions

  /**
   * Role choices waiting to settle (their timers), by user id.
   * @type {Map<string, number>}
   */
  const settling = new Map();
  /**
   * Role changes sent and not yet confirmed by message 23, by user id.
   * @type {Map<string, { roleId: string, timer: number }>}
   */
  const pendingRoles = new Map();
  ctx.cleanup(() => {
    for (const timer of settling.values()) window.clearTimeout(timer);
    for (const pending of pendingRoles.values()) window.clearTimeout(pending.timer);
  });

  /**
   * Sends the role chosen in a row's select (command 11).
   * @param {string} userId
   * @param {HTMLSelectElement} select
   */
  function sendRole(userId, select) {
    window.clearTimeout(settling.get(userId));
    settling.delete(userId);
    const user = store.users.get(userId);
    if (!user) return;
    const roleId = select.value;
    if (roleId === user.RoleId) return;
    if (!ctx.socket.send(Inbound.ReceivedCmdAllUsersUpdateUserRole, { UserId: userId, RoleId: roleId })) {
      select.value = user.RoleId;
      toast(kNotConnected, "error");
      return;
    }
    window.clearTimeout(pendingRoles.get(userId)?.timer);
    pendingRoles.set(userId, { roleId, timer: window.setTimeout(() => revertRole(userId), kAnswerTimeoutMs) });
  }

  /**
   * A role change that was refused or not confirmed: the select shows the stored role again.
   * @param {string} userId
   */
  function revertRole(userId) {
    window.clearTimeout(pendingRoles.get(userId)?.timer);
    pendingRoles.delete(userId);
    const row = rows.get(userId);
    const user = store.users.get(userId);
    if (!row || !user) return;
    row.shown = "";
    row.shownRole = "";
    updateRow(row, user);
  }

  ctx.on(Outbound.SentCmdAllUsersUserRoleUpdated, (body) => {
    const userId = String(body?.UserId ?? "");
    const roleId = String(body?.RoleId ?? "");
    const pending = pendingRoles.get(userId);
    if (!pending) return;
    window.clearTimeout(pending.timer);
    pendingRoles.delete(userId);
    if (pending.roleId === roleId) {
      announcer.textContent = `${store.username(userId)} now has the role ${roleName(roleId)}.`;
    }
  });
  // Refused (the shell says "You may not do this"): the selects show the stored roles again.
  ctx.on(Outbound.SentCmdErrorNoPermissions, () => {
    for (const userId of [...pendingRoles.keys()]) revertRole(userId);
  });

  /** @param {string} userId */
  function toggleDeactivation(userId) {
    const user = store.users.get(userId);
    if (!user) return;
    const deactivate = !user.Deactivated;
    if (!ctx.socket.send(Inbound.ReceivedCmdAllUsersUserDeactivation, { UserId: userId, Deactivation: deactivate })) {
      toast(kNotConnected, "error");
    }
  }
  ctx.on(Outbound.SentCmdAllUsersUserDeactivation, (body) => {
    const name = store.username(String(body?.UserId ?? ""));
    announcer.textContent = body?.Deactivated ? `${name} is deactivated.` : `${name} is active again.`;
  });

  /** @param {string} userId */
  function confirmDelete(userId) {
    const user = store.users.get(userId);
    if (!user) return;
    const isMe = userId === store.me.UserId;
    const dialog = modal(`Delete the user ${user.Username}?`, [
      h("p", null, "The account ", h("strong", null, user.Username),
        " is deleted and signed out everywhere. Its tasks, notifications and API keys stay. This cannot be undone."),
      isMe ? h("p", { class: "error" }, "This is your own account: you will be signed out.") : null,
      h("div", { class: "dialog-actions" },
        button("Cancel", () => dialog.close()),
        button("Delete", () => {
          dialog.close();
          if (!ctx.socket.send(Inbound.ReceivedCmdAllUsersDeleteUser, { UserId: userId })) {
            toast(kNotConnected, "error");
          }
        }, { kind: "danger" })),
    ]);
    closeWithPage(dialog);
  }

  /**
   * Closes a dialog when the page goes away (dialogs live outside the page's area).
   * @param {HTMLDialogElement} dialog
   */
  function closeWithPage(dialog) {
    ctx.cleanup(() => {
      if (dialog.open) dialog.close();
    });
  }
  // The store has removed the user already; the row, still on the page until the next frame, has the name.
  ctx.on(Outbound.SentCmdAllUsersUserDeleted, (body) => {
    const id = String(body?.UserId ?? "");
    const name = rows.get(id)?.name.firstChild?.textContent;
    if (name) announcer.textContent = `${name} was deleted.`;
  });

  function openCreateDialog() {
    const username = h("input", { type: "text", autocomplete: "off", autocapitalize: "none", spellcheck: "false" });
    const email = h("input", { type: "email", autocomplete: "off", spellcheck: "false" });
    const password = h("input", { type: "password", autocomplete: "new-password" });
    const role = h("select", null, h("option", { value: "" }, "Choose a role"),
      sortedRoles().map((entry) => h("option", { value: entry.Id }, entry.DisplayName)));
    const usernameField = field("Username", username, "2 to 20 characters.");
    const emailField = field("E-mail", email, "Optional.");
    const passwordField = field("Password", password, "6 to 64 characters.");
    const roleField = field("Role", role);
    const status = h("p", { class: "profile-status", role: "status" });
    const submit = h("button", { type: "submit", class: "btn btn-primary" }, "Create user");
    /** @type {number | undefined} */
    let timer;
    /** @type {string | null} the name sent, while the answer is awaited */
    let sent = null;

    const form = h("form", { novalidate: true },
      usernameField, emailField, passwordField, roleField, status,
      h("div", { class: "dialog-actions" }, button("Cancel", () => dialog.close()), submit));
    const dialog = modal("Create user", [form], { onClose: () => {
      window.clearTimeout(timer);
      stopListening.forEach((stop) => stop());
    } });

    const finish = () => {
      window.clearTimeout(timer);
      sent = null;
      submit.disabled = false;
    };
    const stopListening = [ctx.socket.on(Outbound.SentCmdAllUsersNewUserCreated, (body) => {
      if (sent === null || !dialog.open) return;
      if (body && typeof body.Id === "string") {
        if (body.Username !== sent) return;
        finish();
        const name = String(body.Username);
        dialog.close();
        toast(`The user ${name} was created.`);
        announcer.textContent = `The user ${name} was created.`;
        return;
      }
      const result = Number(body?.Result);
      if (result === CreateResult.UsernameTaken) {
        finish();
        status.textContent = "";
        usernameField.setError("This username is already taken. Choose another one.");
        username.focus();
      } else if (result === CreateResult.EmailTaken) {
        finish();
        status.textContent = "";
        emailField.setError("This e-mail address is already used by another account.");
        email.focus();
      }
    })];

    form.addEventListener("submit", (event) => {
      event.preventDefault();
      if (sent !== null) return;
      for (const item of [usernameField, emailField, passwordField, roleField]) item.setError("");
      status.textContent = "";
      const problems = createProblems(username.value, email, password.value, role.value);
      usernameField.setError(problems.username);
      emailField.setError(problems.email);
      passwordField.setError(problems.password);
      roleField.setError(problems.role);
      const first = [[problems.username, username], [problems.email, email], [problems.password, password],
        [problems.role, role]].find(([problem]) => problem);
      if (first) {
        /** @type {HTMLElement} */ (first[1]).focus();
        return;
      }
      const body = { Username: username.value, Email: email.value.trim(),
        Password: session.encodePassword(password.value), RoleId: role.value };
      if (!ctx.socket.send(Inbound.ReceivedCmdAllUsersCreateNewUser, body)) {
        status.textContent = kNotConnected;
        return;
      }
      sent = username.value;
      submit.disabled = true;
      status.textContent = "Creating the user…";
      timer = window.setTimeout(() => {
        finish();
        status.textContent = "The server did not answer. Look for the user in the list before you try again.";
      }, kAnswerTimeoutMs);
    });
    closeWithPage(dialog);
    username.focus();
  }

  // ------------------------------------------------------------------------------------ loading

  /** Reads the users and the roles (`GET /v1/users`). */
  async function load() {
    loading = true;
    try {
      const answer = await store.loadUsers();
      if (!ctx.alive()) return;
      roles = new Map((Array.isArray(answer?.Roles) ? answer.Roles : []).map((/** @type {any} */ role) =>
        [String(role.Id), { Id: String(role.Id), DisplayName: String(role.DisplayName ?? ""),
          SortingOrder: Number(role.SortingOrder ?? 0) }]));
      rolesVersion += 1;
      loadStatus.textContent = "";
      // The rows compare what they show with the new role list themselves (`updateRow`); the list is
      // sorted and filtered again only when the read changed it: the users the shell read a moment ago
      // are usually the same, and a second sort and render would hold up the page once more.
      if (filterText()) relist();
      else update();
    } catch (error) {
      if (!ctx.alive()) return;
      if (error instanceof ApiError && error.status === 401) return; // the shell ends the session
      loadStatus.textContent = "The list could not be read; it may be out of date. Reload the page to try again.";
    } finally {
      loading = false;
    }
  }

  // Presence and user changes reach this tab only while it is subscribed to "/users": subscribe, then
  // read the list, which the store corrects by any message that arrives while the read is under way.
  ctx.topic(kTopic);
  ctx.onReconnect(() => void load());
  loadStatus.textContent = "Loading…";
  relist();
  await load();
}

/**
 * The sentences for the create form's fields that the server would refuse or that could never sign in;
 * "" for a field that is fine.
 * @param {string} username
 * @param {HTMLInputElement} email
 * @param {string} password
 * @param {string} roleId
 */
export function createProblems(username, email, password, roleId) {
  const nameBytes = new TextEncoder().encode(username).length;
  const nameChars = [...username].length;
  const passwordBytes = new TextEncoder().encode(password).length;
  return {
    username: username.trim() === "" ? "Enter a username."
      : nameChars < kUsername.minChars || nameBytes > kUsername.maxBytes
        ? "A username has 2 to 20 characters (letters outside English count as two or more)." : "",
    email: email.value.trim() !== "" && email.validity.typeMismatch
      ? "Enter an e-mail address such as name@example.com, or leave it empty." : "",
    password: passwordBytes < kPasswordBytes.min || passwordBytes > kPasswordBytes.max
      ? "A password has 6 to 64 characters." : "",
    role: roleId === "" ? "Choose a role." : "",
  };
}

/**
 * What decides a user's place in the sorted and filtered list.
 * @param {UserEntry} user
 */
function orderKey(user) {
  return `${user.Username}\u0000${user.RoleId}`;
}

/**
 * Everything a row shows of a user.
 * @param {UserEntry} user
 * @param {string} roleName
 */
function fingerprint(user, roleName) {
  return [user.Username, user.RoleId, roleName, user.Avatar, user.ConnectionStatus, user.LastOnline,
    user.Deactivated].join("\u0000");
}

/**
 * "1 user", "5,000 users".
 * @param {number} n
 * @param {string} noun
 */
function count(n, noun) {
  return `${new Intl.NumberFormat().format(n)} ${noun}${n === 1 ? "" : "s"}`;
}

/**
 * The user's picture, or the first letter of the name; decorative (the name is next to it).
 * @param {UserEntry} user
 */
function avatar(user) {
  return h("span", { class: "avatar", "aria-hidden": "true" },
    user.Avatar ? h("img", { src: `/avatars/${encodeURIComponent(user.Avatar)}`, alt: "", loading: "lazy" })
      : user.Username.slice(0, 1).toUpperCase());
}
