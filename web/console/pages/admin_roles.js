// "Roles": the roles in their sorting order and one editor for the selected role (display name,
// description, permissions grouped by area), kept live by the "/admin-area/roles" topic.
//
// Only one role's catalogue is on the page at a time, so a long role list stays cheap: the list holds
// one button per role, the editor the checkboxes of the selected one. The editor keeps what the user
// changed apart from what the role holds, so that changes by another administrator show at once and
// the user's own edits are not lost; "Save" sends the difference (command 8).

import { button, field, h, modal, replace, toast, uniqueId } from "../dom.js";
import { Inbound, Outbound } from "../protocol.js";

/**
 * @typedef {object} Role  a role as the server lists it
 * @property {string} Id
 * @property {boolean} Master
 * @property {string} DisplayName
 * @property {string} Description
 * @property {number} SortingOrder
 */

/** @typedef {{ title: string, names: string[], category: boolean }} PermissionGroup */

/** Every category's permissions are named "group_tasks.overview.<category in lower case>.<action>". */
const kCategoryPrefix = "group_tasks.overview.";

/** What each category permission lets a user do, shown beside its name. */
const kCategoryHints = /** @type {Record<string, string>} */ ({
  new_task: "start tasks",
  reload_group_config: "reload the definitions, undo and repeat steps",
  install_python_packages: "install the Python packages",
  view: "see the groups and tasks",
});

const kMinDisplayName = 3;
const kMaxDisplayName = 30;

/**
 * The catalogue grouped for the editor. `catalogue` is every permission name the server knows, in its
 * order (the master role holds them all): the system permissions are grouped by the part of the name
 * before the first dot; the category permissions give the actions every category has, and each of
 * `categories` gets one group of those. Names a role holds outside the catalogue come last, so that
 * they can be withdrawn.
 * @param {Iterable<string>} catalogue
 * @param {string[]} categories
 * @param {Iterable<string>} held
 * @returns {PermissionGroup[]}
 */
export function permissionGroups(catalogue, categories, held) {
  const lowered = new Set(categories.map((category) => category.toLowerCase()));
  /** @type {Map<string, string[]>} */
  const system = new Map();
  /** @type {Set<string>} */
  const actions = new Set();
  for (const name of new Set(catalogue)) {
    if (name.startsWith(kCategoryPrefix)) {
      const rest = name.slice(kCategoryPrefix.length);
      const dot = rest.lastIndexOf(".");
      // A category no longer loaded leaves its names out; a role still holding one shows it below.
      if (dot > 0 && lowered.has(rest.slice(0, dot))) actions.add(rest.slice(dot + 1));
      continue;
    }
    const dot = name.indexOf(".");
    const area = dot > 0 ? name.slice(0, dot) : name;
    if (!system.has(area)) system.set(area, []);
    system.get(area)?.push(name);
  }
  /** @type {PermissionGroup[]} */
  const groups = [...system].map(([area, names]) => ({ title: areaTitle(area), names, category: false }));
  for (const category of categories) {
    const names = [...actions].map((action) => `${kCategoryPrefix}${category.toLowerCase()}.${action}`);
    if (names.length > 0) groups.push({ title: `Category ${category}`, names, category: true });
  }
  const known = new Set(groups.flatMap((group) => group.names));
  const other = [...new Set(held)].filter((name) => !known.has(name)).sort();
  if (other.length > 0) groups.push({ title: "Not in the catalogue", names: other, category: false });
  return groups;
}

/** @param {string} area e.g. "all_users" → "All users" */
function areaTitle(area) {
  const words = area.replace(/_/g, " ");
  return words.charAt(0).toUpperCase() + words.slice(1);
}

/** @param {string} text */
function utf8Length(text) {
  return new TextEncoder().encode(text).length;
}

/** @param {any} value @returns {Role} */
function toRole(value) {
  return {
    Id: String(value?.Id ?? ""),
    Master: Boolean(value?.Master),
    DisplayName: String(value?.DisplayName ?? ""),
    Description: String(value?.Description ?? ""),
    SortingOrder: Number(value?.SortingOrder ?? 0),
  };
}

/** @param {import("../router.js").PageContext} ctx */
export async function render(ctx) {
  const { main, store, socket } = ctx;
  const may = {
    create: () => store.can("admin_area.roles.create_new_role"),
    update: () => store.can("admin_area.roles.update_role"),
    move: () => store.can("admin_area.roles.move_role_up_down"),
    remove: () => store.can("admin_area.roles.delete_role"),
  };

  /** @type {Role[]} sorted by SortingOrder */
  let roles = [];
  /** @type {Map<string, Set<string>>} role id → the permissions it holds */
  const held = new Map();
  /**
   * Every permission the server knows, in its order: what the master role holds. A name withdrawn from
   * the master role stays here (it comes back to it at the server's next check), so that it can be
   * given again; the check of the available categories sends the whole catalogue anew.
   * @type {Set<string>}
   */
  let catalogue = new Set();
  const readCatalogue = () => {
    const master = roles.find((role) => role.Master);
    // Without a master role (deleted until the next start) the roles together hold what is known.
    const sources = master ? [master] : roles;
    catalogue = new Set(sources.flatMap((role) => [...(held.get(role.Id) ?? [])]));
  };
  /** The selected role and what the user changed in the editor, not yet saved. */
  const draft = {
    roleId: "",
    /** @type {string | null} null: untouched */
    displayName: null,
    /** @type {string | null} */
    description: null,
    /** @type {Map<string, boolean>} permission → wanted */
    toggles: new Map(),
    filter: "",
  };
  /** A save sent and not yet answered: its role, so that message 20's "Result" lands on it. */
  let saving = "";
  /** Set after "Create role": the role that message 19 announces next is selected. */
  let creating = false;

  const status = h("p", { class: "muted roles-status", role: "status" });
  const createButton = button("Create role", () => {
    creating = true;
    socket.send(Inbound.ReceivedCmdAdminAreaCreateNewRole, {});
  }, { kind: "primary" });
  const list = h("ol", { class: "roles-list", "aria-label": "Roles in their order" });
  const editor = h("section", { class: "card roles-editor", "aria-labelledby": "roles-editor-title" });
  main.append(
    h("div", { class: "row row-between roles-head" }, h("h1", null, "Roles"), createButton),
    status,
    h("div", { class: "roles-layout" }, h("nav", { class: "roles-nav", "aria-label": "Roles" }, list), editor));

  const sortRoles = () => roles.sort((a, b) => a.SortingOrder - b.SortingOrder);
  /** @param {string} id */
  const roleById = (id) => roles.find((role) => role.Id === id);

  // ---- the list

  const showList = () => {
    createButton.hidden = !may.create();
    replace(list, roles.length === 0 ? h("li", { class: "empty" }, "There are no roles.")
      : roles.map((role) => {
        const count = held.get(role.Id)?.size ?? 0;
        return h("li", null, h("button", {
          type: "button",
          class: "roles-item",
          "aria-current": role.Id === draft.roleId ? "true" : null,
          "data-role-id": role.Id,
          onclick: () => select(role.Id),
        }, h("span", { class: "roles-item-name" }, role.DisplayName),
        role.Master ? h("span", { class: "roles-tag" }, "Master") : null,
        h("span", { class: "roles-item-count" }, count === 1 ? "1 permission" : `${count} permissions`)));
      }));
  };

  /** @param {string} roleId */
  const select = (roleId) => {
    if (draft.roleId !== roleId) {
      draft.roleId = roleId;
      draft.displayName = null;
      draft.description = null;
      draft.toggles.clear();
      draft.filter = "";
      saving = "";
    }
    showList();
    showEditor();
  };

  // ---- the editor

  /** Controls of the editor shown now, updated in place by `sync`. */
  /** @type {{ name: HTMLInputElement, nameField: ReturnType<typeof field>, description: HTMLTextAreaElement,
   *   boxes: Map<string, HTMLInputElement>, alls: { box: HTMLInputElement, names: string[], group: HTMLElement }[],
   *   save: HTMLButtonElement | null, up: HTMLButtonElement | null, down: HTMLButtonElement | null,
   *   note: HTMLElement } | null} */
  let controls = null;
  /** What the editor's structure was built from; it is built again only when this changes. */
  let builtFor = "";

  /** @param {Role} role */
  const wanted = (role) => {
    const has = held.get(role.Id) ?? new Set();
    const out = new Set(has);
    for (const [name, on] of draft.toggles) {
      if (on) out.add(name);
      else out.delete(name);
    }
    return out;
  };

  /** Drops the edits that what the role holds now already matches. */
  const settleDraft = () => {
    const role = roleById(draft.roleId);
    if (!role) return;
    const has = held.get(role.Id) ?? new Set();
    for (const [name, on] of [...draft.toggles]) if (has.has(name) === on) draft.toggles.delete(name);
    if (draft.displayName === role.DisplayName) draft.displayName = null;
    if (draft.description === role.Description) draft.description = null;
  };

  const showEditor = () => {
    const role = roleById(draft.roleId);
    const groups = role ? permissionGroups(catalogue, store.me.AvailableCategories, held.get(role.Id) ?? []) : [];
    const key = JSON.stringify([role?.Id ?? "", role?.Master, may.update(), may.move(), may.remove(), groups]);
    if (key === builtFor && controls) {
      sync();
      return;
    }
    builtFor = key;
    const focused = document.activeElement?.id ?? "";
    buildEditor(role, groups);
    sync();
    if (focused) document.getElementById(focused)?.focus({ preventScroll: true });
  };

  /**
   * @param {Role | undefined} role
   * @param {PermissionGroup[]} groups
   */
  const buildEditor = (role, groups) => {
    controls = null;
    if (!role) {
      replace(editor, h("h2", { id: "roles-editor-title" }, "No role selected"),
        h("p", { class: "muted" }, roles.length ? "Choose a role in the list to see and edit it." : ""));
      return;
    }
    const editable = may.update();
    const name = h("input", { id: "role-display-name", type: "text", autocomplete: "off", readonly: !editable,
      oninput: () => {
        draft.displayName = name.value;
        nameField.setError("");
        sync();
      } });
    const nameField = field("Display name", name,
      editable ? `${kMinDisplayName} to ${kMaxDisplayName} bytes; letters such as "ä" count as two.` : undefined);
    const description = h("textarea", { id: "role-description", rows: 2, readonly: !editable,
      oninput: () => {
        draft.description = description.value;
        sync();
      } });

    /** @type {Map<string, HTMLInputElement>} */
    const boxes = new Map();
    /** @type {{ box: HTMLInputElement, names: string[], group: HTMLElement }[]} */
    const alls = [];
    const groupElements = groups.map((group) => {
      const items = group.names.map((permission) => {
        const box = h("input", { type: "checkbox", id: uniqueId("perm"), disabled: !editable,
          "data-permission": permission,
          onchange: () => {
            draft.toggles.set(permission, box.checked);
            settleDraft();
            sync();
          } });
        boxes.set(permission, box);
        const action = permission.startsWith("group_tasks.overview.") ? permission.slice(permission.lastIndexOf(".") + 1) : "";
        return h("li", { class: "roles-perm", "data-permission": permission },
          box, h("label", { for: box.id }, permission),
          group.category && kCategoryHints[action]
            ? h("span", { class: "muted roles-perm-hint" }, kCategoryHints[action]) : null);
      });
      const all = h("input", { type: "checkbox", id: uniqueId("perm-all"), disabled: !editable,
        onchange: () => {
          for (const permission of entry.names) {
            if (boxes.get(permission)?.closest("li")?.hidden) continue;
            draft.toggles.set(permission, all.checked);
          }
          settleDraft();
          sync();
        } });
      const fieldset = h("fieldset", { class: "roles-group" },
        h("legend", null, group.title),
        h("div", { class: "roles-all" }, all, h("label", { for: all.id }, `All of ${group.title}`)),
        h("ul", { class: "roles-perms" }, items));
      const entry = { box: all, names: group.names, group: fieldset };
      alls.push(entry);
      return fieldset;
    });

    const filter = h("input", { id: "role-permission-filter", type: "search", autocomplete: "off", value: draft.filter,
      oninput: () => {
        draft.filter = filter.value;
        applyFilter();
      } });
    const noMatch = h("p", { class: "empty", hidden: true }, "No permission matches the filter.");
    const applyFilter = () => {
      const text = draft.filter.trim().toLowerCase();
      let shown = 0;
      for (const entry of alls) {
        let inGroup = 0;
        for (const permission of entry.names) {
          const item = /** @type {HTMLElement | null} */ (boxes.get(permission)?.closest("li") ?? null);
          const match = text === "" || permission.toLowerCase().includes(text) || entry.group.querySelector("legend")
            ?.textContent?.toLowerCase().includes(text);
          if (item) item.hidden = !match;
          if (match) inGroup += 1;
        }
        entry.group.hidden = inGroup === 0;
        shown += inGroup;
      }
      noMatch.hidden = shown > 0;
      sync();
    };

    const save = editable ? button("Save", () => {}, { kind: "primary", type: "submit" }) : null;
    const up = may.move() ? button("Move up", () => move(-1)) : null;
    const down = may.move() ? button("Move down", () => move(1)) : null;
    const remove = may.remove() ? button("Delete", () => void confirmDelete(), { kind: "danger" }) : null;
    const note = h("p", { class: "muted roles-note", role: "status" });

    const form = h("form", { class: "roles-form", onsubmit: (/** @type {Event} */ event) => {
      event.preventDefault();
      if (editable) saveRole();
    } },
    nameField,
    field("Description", description),
    h("h3", null, "Permissions"),
    field("Filter permissions", filter, "Shows the permissions whose name contains this text."),
    noMatch,
    h("div", { class: "roles-groups" }, groupElements),
    h("div", { class: "row roles-actions" }, save, note));

    replace(editor,
      h("div", { class: "row row-between roles-editor-head" },
        h("h2", { id: "roles-editor-title" }, role.DisplayName),
        h("div", { class: "row" }, up, down, remove)),
      role.Master ? h("p", { class: "notice roles-master" },
        "This is the master role. It holds every permission: one withdrawn here comes back at the next start of "
        + "the server or the next check of the available categories. Deleting it leaves its users without any "
        + "permission until a new master role is created, without users, at that time.") : null,
      editable ? null : h("p", { class: "muted" }, "You may look at this role but not change it."),
      form);
    controls = { name, nameField, description, boxes, alls, save, up, down, note };
    applyFilter();
  };

  /** Puts the role and the draft into the editor's controls, keeping what the user is typing. */
  const sync = () => {
    const role = roleById(draft.roleId);
    if (!controls || !role) return;
    const c = controls;
    const title = editor.querySelector("#roles-editor-title");
    if (title) title.textContent = role.DisplayName;
    const nameValue = draft.displayName ?? role.DisplayName;
    if (c.name.value !== nameValue) c.name.value = nameValue;
    const descriptionValue = draft.description ?? role.Description;
    if (c.description.value !== descriptionValue) c.description.value = descriptionValue;
    const want = wanted(role);
    for (const [permission, box] of c.boxes) {
      box.checked = want.has(permission);
      box.closest("li")?.classList.toggle("roles-perm-changed", draft.toggles.has(permission));
    }
    for (const entry of c.alls) {
      const shown = entry.names.filter((permission) => !c.boxes.get(permission)?.closest("li")?.hidden);
      const on = shown.filter((permission) => want.has(permission)).length;
      entry.box.checked = shown.length > 0 && on === shown.length;
      entry.box.indeterminate = on > 0 && on < shown.length;
    }
    const index = roles.indexOf(role);
    if (c.up) c.up.disabled = index <= 0;
    if (c.down) c.down.disabled = index === roles.length - 1;
    const pending = draft.toggles.size + (draft.displayName !== null ? 1 : 0) + (draft.description !== null ? 1 : 0);
    if (c.save) c.save.disabled = pending === 0 || saving === role.Id;
    c.note.textContent = saving === role.Id ? "Saving…" : pending === 0 ? "" : "Unsaved changes.";
  };

  const saveRole = () => {
    const role = roleById(draft.roleId);
    if (!role || !controls) return;
    settleDraft();
    /** @type {Record<string, unknown>} */
    const changes = {};
    if (draft.displayName !== null) {
      const length = utf8Length(draft.displayName);
      if (length < kMinDisplayName || length > kMaxDisplayName) {
        controls.nameField.setError(`The display name must be ${kMinDisplayName} to ${kMaxDisplayName} bytes long.`);
        controls.name.focus();
        return;
      }
      changes.DisplayName = draft.displayName;
    }
    if (draft.description !== null) {
      // The server keeps the stored description when it is given an empty one.
      if (draft.description === "") {
        toast("A description cannot be emptied; it keeps its text.", "error");
        draft.description = null;
      } else {
        changes.Description = draft.description;
      }
    }
    const has = held.get(role.Id) ?? new Set();
    const added = [...draft.toggles].filter(([name, on]) => on && !has.has(name)).map(([name]) => name);
    const removed = [...draft.toggles].filter(([name, on]) => !on && has.has(name)).map(([name]) => name);
    if (added.length) changes.AddedPermissions = added;
    if (removed.length) changes.RemovedPermissions = removed;
    if (Object.keys(changes).length === 0) {
      sync();
      return;
    }
    controls.nameField.setError("");
    saving = role.Id;
    socket.send(Inbound.ReceivedCmdAdminAreaUpdateRole, { RoleId: role.Id, Changes: changes });
    sync();
  };

  /** @param {number} direction 1 one place down, -1 one place up */
  const move = (direction) => {
    if (!draft.roleId) return;
    socket.send(Inbound.ReceivedCmdAdminAreaUpdateRoleSortingOrder, { RoleId: draft.roleId, Direction: direction });
  };

  const confirmDelete = async () => {
    const role = roleById(draft.roleId);
    if (!role) return;
    /** @type {number | null} */
    let holders = null;
    try {
      const answer = await ctx.api("GET", "/v1/users");
      holders = (Array.isArray(answer?.Users) ? answer.Users : []).filter(
        (/** @type {any} */ user) => String(user?.RoleId) === role.Id).length;
    } catch {
      holders = null;
    }
    if (!ctx.alive() || !roleById(role.Id)) return;
    const who = holders === null ? "The number of users holding this role could not be read."
      : holders === 0 ? "No user holds this role."
        : holders === 1 ? "1 user holds this role and will have no permission until given another role."
          : `${holders} users hold this role and will have no permission until given another role.`;
    const dialogElement = modal(`Delete the role “${role.DisplayName}”?`, [
      h("p", null, who),
      role.Master ? h("p", { class: "error" }, "This is the master role.") : null,
      h("div", { class: "dialog-actions" },
        button("Cancel", () => dialogElement.close()),
        button("Delete", () => {
          socket.send(Inbound.ReceivedCmdAdminAreaDeleteRole, { RoleId: role.Id });
          dialogElement.close();
        }, { kind: "danger" })),
    ]);
    ctx.cleanup(() => dialogElement.open && dialogElement.close());
  };

  // ---- live changes

  ctx.on(Outbound.SentCmdAdminAreaNewRoleCreated, (body) => {
    const role = toRole(body);
    if (!role.Id || roleById(role.Id)) return;
    roles.push(role);
    held.set(role.Id, new Set());
    sortRoles();
    if (creating) {
      creating = false;
      select(role.Id);
      controls?.name.focus();
      toast("Role created.");
    } else {
      showList();
      sync();
    }
  });

  ctx.on(Outbound.SentCmdAdminAreaRoleUpdated, (body) => {
    const roleId = String(body?.RoleId ?? "");
    const role = roleById(roleId);
    const changes = body?.Changes ?? {};
    if (role) {
      if (typeof changes.DisplayName === "string") role.DisplayName = changes.DisplayName;
      if (typeof changes.Description === "string") role.Description = changes.Description;
      const has = held.get(roleId) ?? new Set();
      for (const name of changes.AddedPermissions ?? []) {
        has.add(String(name));
        if (role.Master) catalogue.add(String(name));
      }
      for (const name of changes.RemovedPermissions ?? []) has.delete(String(name));
      held.set(roleId, has);
    }
    // "Result" reaches only the session that saved.
    if (body && "Result" in body && saving === roleId) {
      saving = "";
      if (roleId === draft.roleId) {
        if (typeof changes.DisplayName === "string" && draft.displayName === changes.DisplayName) draft.displayName = null;
        if (typeof changes.Description === "string" && draft.description === changes.Description) draft.description = null;
        settleDraft();
        if (body.Result?.DisplayName === 1) {
          controls?.nameField.setError("This display name is already taken by another role.");
          controls?.name.focus();
        } else {
          toast("Role saved.");
        }
      }
    }
    settleDraft();
    showList();
    showEditor();
  });

  ctx.on(Outbound.SentCmdAdminAreaUpdateRoleSortingOrder, (body) => {
    const role = roleById(String(body?.RoleId ?? ""));
    if (!role) return;
    const from = role.SortingOrder;
    const to = Math.trunc(Number(body?.Direction)) === 1 ? from + 1 : from - 1;
    const neighbour = roles.find((other) => other !== role && other.SortingOrder === to);
    if (neighbour) neighbour.SortingOrder = from;
    role.SortingOrder = to;
    sortRoles();
    showList();
    sync();
    if (role.Id === draft.roleId && controls) {
      list.querySelector(`[data-role-id="${CSS.escape(role.Id)}"]`)?.scrollIntoView({ block: "nearest" });
      // A move button that the move disabled (the role reached an end) hands the focus to the other one.
      const { up, down } = controls;
      if (up?.disabled && document.activeElement === up) down?.focus();
      if (down?.disabled && document.activeElement === down) up?.focus();
    }
  });

  ctx.on(Outbound.SentCmdAdminAreaRoleDeleted, (body) => {
    const role = roleById(String(body?.RoleId ?? ""));
    if (!role) return;
    roles = roles.filter((other) => other !== role);
    for (const other of roles) if (other.SortingOrder > role.SortingOrder) other.SortingOrder -= 1;
    held.delete(role.Id);
    if (role.Id === draft.roleId) {
      draft.roleId = "";
      toast(`The role “${role.DisplayName}” was deleted.`);
    }
    showList();
    showEditor();
  });

  ctx.on(Outbound.SentCmdAdminAreaManageCheckedForAvailableCategories, (body) => {
    if (!body || typeof body.MasterRoleId !== "string") return;
    held.set(body.MasterRoleId, new Set((body.MasterRolePermissions ?? []).map(String)));
    readCatalogue();
    settleDraft();
    showList();
    showEditor();
  });

  // The viewer's own permissions (which buttons show) and the categories (the catalogue) live in the store.
  // Other changes of the store (presence, avatars, the notification count) leave the page as it is.
  const storeKey = () => JSON.stringify([may.create(), may.update(), may.move(), may.remove(), store.me.AvailableCategories]);
  let lastStoreKey = storeKey();
  ctx.cleanup(store.onChange(() => {
    if (!ctx.alive() || storeKey() === lastStoreKey) return;
    lastStoreKey = storeKey();
    showList();
    showEditor();
  }));

  // ---- loading

  const load = async () => {
    status.textContent = "Loading…";
    try {
      const answer = await ctx.api("GET", "/v1/adminarea/roles");
      if (!ctx.alive()) return;
      roles = (Array.isArray(answer?.Roles) ? answer.Roles : []).map(toRole);
      sortRoles();
      held.clear();
      for (const entry of Array.isArray(answer?.RolesPermissions) ? answer.RolesPermissions : []) {
        held.set(String(entry?.RoleId), new Set(Array.isArray(entry?.Permissions) ? entry.Permissions.map(String) : []));
      }
      readCatalogue();
      status.textContent = "";
    } catch {
      if (ctx.alive()) status.textContent = "The roles could not be read. Check the connection and reload the page.";
      return;
    }
    if (!roleById(draft.roleId)) select(roles[0]?.Id ?? "");
    else {
      settleDraft();
      builtFor = "";
      showList();
      showEditor();
    }
  };

  // Subscribe first, then read: a change made while the list is read arrives as a message afterwards.
  ctx.topic("/admin-area/roles");
  // After a reconnect the list is read again, keeping the selected role and the unsaved edits.
  ctx.onReconnect(() => {
    saving = "";
    void load();
  });
  showList();
  showEditor();
  await load();
}
