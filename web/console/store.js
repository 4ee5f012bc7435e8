// What every page reads about the signed-in user and the other users, kept current by the socket.

import { api } from "./api.js";
import { Outbound } from "./protocol.js";

/**
 * @typedef {object} UserEntry  one user as the server lists it
 * @property {string} Id
 * @property {string} Username
 * @property {string} RoleId
 * @property {string} Avatar
 * @property {number} ConnectionStatus  1 online, 0 offline
 * @property {boolean} Deactivated
 * @property {string} LastOnline
 */

/**
 * @typedef {object} Me  the signed-in user
 * @property {string} UserId
 * @property {string} Username
 * @property {string} Avatar
 * @property {Set<string>} Permissions
 * @property {string[]} AvailableCategories
 * @property {number} TotalNotifications
 */

/** @typedef {"view" | "new_task" | "reload_group_config" | "install_python_packages"} CategoryAction */

export class Store {
  constructor() {
    /** @type {Me} */
    this.me = emptyMe();
    /** @type {Map<string, UserEntry>} */
    this.users = new Map();
    /** @type {Set<() => void>} */
    this.listeners_ = new Set();
    this.scheduled_ = false;
    /**
     * The user-list changes that messages made while a read of the list is under way, one log per read:
     * they are applied again to the list that the read returns, which may be older than they are.
     * @type {Set<(() => void)[]>}
     */
    this.userChangeLogs_ = new Set();
    /**
     * The notification ids that message 43 announced: the server announces a deletion also when it
     * deleted nothing (the same id deleted twice), and only the first one lowers the count.
     * @type {Set<string>}
     */
    this.deletedNotifications_ = new Set();
  }

  /** Reads the signed-in user, the categories and the users again (`GET /v1/user`). */
  async load() {
    const info = await this.readUsers_("/v1/user");
    this.me = {
      UserId: String(info.UserId ?? ""),
      Username: String(info.Username ?? ""),
      Avatar: String(info.Avatar ?? ""),
      Permissions: new Set(Array.isArray(info.Permissions) ? info.Permissions.map(String) : []),
      AvailableCategories: Array.isArray(info.AvailableCategories) ? info.AvailableCategories.map(String) : [],
      TotalNotifications: Number(info.TotalNotifications ?? 0),
    };
    this.setUsers_(info);
  }

  /**
   * Reads the users again (`GET /v1/users`): their presence is only kept by message 39 while the tab is
   * subscribed to "/users", so a page showing it reads the list when it subscribes. Returns the answer
   * (also "Roles", every role, and "RoleId", the signed-in user's).
   * @returns {Promise<any>}
   */
  async loadUsers() {
    const answer = await this.readUsers_("/v1/users");
    this.setUsers_(answer);
    return answer;
  }

  /**
   * GETs an answer holding "Users" and keeps a log of the user changes made while waiting for it.
   * @private
   * @param {string} path
   * @returns {Promise<any>} the answer, with `changeLog_` (the changes made meanwhile)
   */
  async readUsers_(path) {
    /** @type {(() => void)[]} */
    const log = [];
    this.userChangeLogs_.add(log);
    try {
      const answer = await api("GET", path);
      return Object.assign(answer ?? {}, { changeLog_: log });
    } finally {
      this.userChangeLogs_.delete(log);
    }
  }

  /**
   * Replaces the users by an answer's "Users", then applies the changes made while it was read.
   * @private
   * @param {{ Users?: unknown, changeLog_: (() => void)[] }} answer
   */
  setUsers_(answer) {
    this.users = new Map();
    for (const user of Array.isArray(answer.Users) ? answer.Users : []) this.users.set(String(user.Id), user);
    for (const change of answer.changeLog_) change();
    this.changed();
  }

  /**
   * Applies a change of the user list now, and again to any list being read.
   * @private
   * @param {() => void} change
   */
  changeUsers_(change) {
    change();
    for (const log of this.userChangeLogs_) log.push(change);
    this.changed();
  }

  /** Forgets everything (sign-out). */
  reset() {
    this.me = emptyMe();
    this.users = new Map();
    this.deletedNotifications_.clear();
    this.changed();
  }

  /**
   * Does the signed-in user hold a permission?
   * @param {string} permission
   */
  can(permission) {
    return this.me.Permissions.has(permission);
  }

  /**
   * Does the signed-in user hold a category's permission ("group_tasks.overview.<category>.<action>",
   * the category in lower case)?
   * @param {string} category
   * @param {CategoryAction} action
   */
  canCategory(category, action) {
    return this.can(`group_tasks.overview.${category.toLowerCase()}.${action}`);
  }

  /** The categories the signed-in user may view, in the server's order. */
  viewableCategories() {
    return this.me.AvailableCategories.filter((category) => this.canCategory(category, "view"));
  }

  /**
   * A user's name, or the id when the user is not known.
   * @param {string} userId
   */
  username(userId) {
    return this.users.get(userId)?.Username ?? userId;
  }

  /**
   * Calls `listener` after any change (at most once per animation frame); returns the remover.
   * @param {() => void} listener
   */
  onChange(listener) {
    this.listeners_.add(listener);
    return () => this.listeners_.delete(listener);
  }

  /** Tells the listeners that something changed. */
  changed() {
    if (this.scheduled_) return;
    this.scheduled_ = true;
    const run = () => {
      this.scheduled_ = false;
      for (const listener of [...this.listeners_]) listener();
    };
    // One run per frame however many messages arrive (presence can bring a hundred a second); a
    // hidden tab draws nothing, so it catches up a few times a second instead.
    if (document.hidden) window.setTimeout(run, 250);
    else requestAnimationFrame(run);
  }

  /**
   * Keeps the store current from the socket's messages.
   * @param {import("./protocol.js").Socket} socket
   */
  follow(socket) {
    /**
     * @param {string} userId
     * @param {Partial<UserEntry>} changes
     */
    const updateUser = (userId, changes) => {
      this.changeUsers_(() => {
        const user = this.users.get(userId);
        if (user) Object.assign(user, changes);
      });
    };
    socket.on(Outbound.SentCmdUpdateAllUsersUserAvatar, (body) => {
      if (body?.UserId === this.me.UserId) this.me.Avatar = String(body.Avatar ?? "");
      updateUser(String(body?.UserId), { Avatar: String(body?.Avatar ?? "") });
    });
    socket.on(Outbound.SentCmdUpdateUsers, (body) => {
      updateUser(String(body?.UserId), {
        ConnectionStatus: Number(body?.ConnectionStatus ?? 0),
        LastOnline: String(body?.LastOnline ?? ""),
      });
    });
    socket.on(Outbound.SentCmdUserProfileUpdated, (body) => {
      const changes = body?.Changes;
      if (!changes) return;
      const userId = String(body.UserId);
      if (userId === this.me.UserId && changes.Username) this.me.Username = String(changes.Username);
      if (changes.Username) updateUser(userId, { Username: String(changes.Username) });
    });
    socket.on(Outbound.SentCmdAllUsersUserRoleUpdated, (body) => {
      const userId = String(body?.UserId);
      if (userId === this.me.UserId && Array.isArray(body.Permissions)) {
        this.me.Permissions = new Set(body.Permissions.map(String));
      }
      updateUser(userId, { RoleId: String(body?.RoleId ?? "") });
    });
    socket.on(Outbound.SentCmdRolePermissionsUpdated, (body) => {
      const changes = body?.Changes ?? {};
      for (const name of changes.AddedPermissions ?? []) this.me.Permissions.add(String(name));
      for (const name of changes.RemovedPermissions ?? []) this.me.Permissions.delete(String(name));
      if (Array.isArray(body?.AvailableCategories)) this.me.AvailableCategories = body.AvailableCategories.map(String);
      this.changed();
    });
    socket.on(Outbound.SentCmdAdminAreaManageCheckedForAvailableCategories, (body) => {
      if (Array.isArray(body?.UserPermissions)) this.me.Permissions = new Set(body.UserPermissions.map(String));
      if (body && "AvailableCategories" in body) {
        this.me.AvailableCategories = Array.isArray(body.AvailableCategories) ? body.AvailableCategories.map(String) : [];
      }
      this.changed();
    });
    socket.on(Outbound.SentCmdGroupTasksReloaded, (body) => {
      if (body?.RemovedCategory) {
        this.me.AvailableCategories = this.me.AvailableCategories.filter((c) => c !== body.RemovedCategory);
        for (const name of body.RemovedPermissions ?? []) this.me.Permissions.delete(String(name));
        this.changed();
      } else if (body?.Category && !this.me.AvailableCategories.includes(body.Category)) {
        this.me.AvailableCategories = [...this.me.AvailableCategories, String(body.Category)].sort();
        this.changed();
      }
    });
    socket.on(Outbound.SentCmdAllUsersNewUserCreated, (body) => {
      if (!body?.Id) return;
      /** @type {UserEntry} */
      const user = {
        Id: String(body.Id),
        Username: String(body.Username ?? ""),
        RoleId: String(body.RoleId ?? ""),
        Avatar: "",
        ConnectionStatus: Number(body.ConnectionStatus ?? 0),
        Deactivated: Boolean(body.Deactivated),
        LastOnline: "",
      };
      this.changeUsers_(() => {
        if (!this.users.has(user.Id)) this.users.set(user.Id, { ...user });
      });
    });
    socket.on(Outbound.SentCmdAllUsersUserDeleted, (body) => {
      const userId = String(body?.UserId);
      this.changeUsers_(() => this.users.delete(userId));
    });
    socket.on(Outbound.SentCmdAllUsersUserDeactivation, (body) => {
      updateUser(String(body?.UserId), { Deactivated: Boolean(body?.Deactivated) });
    });
    socket.on(Outbound.SentCmdNewNotification, () => {
      this.me.TotalNotifications += 1;
      this.changed();
    });
    socket.on(Outbound.SentCmdOneNotificationDeleted, (body) => {
      const id = String(body ?? "");
      if (this.deletedNotifications_.has(id)) return;
      this.deletedNotifications_.add(id);
      this.me.TotalNotifications = Math.max(0, this.me.TotalNotifications - 1);
      this.changed();
    });
    socket.on(Outbound.SentCmdAllNotificationsDeleted, () => {
      this.me.TotalNotifications = 0;
      this.changed();
    });
  }
}

/** @returns {Me} */
function emptyMe() {
  return { UserId: "", Username: "", Avatar: "", Permissions: new Set(), AvailableCategories: [], TotalNotifications: 0 };
}

export const store = new Store();
