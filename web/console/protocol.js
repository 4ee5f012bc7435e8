// The /ws protocol: command and message numbers, close codes, and the one socket of a tab.
//
// The names are those of docs/socket-protocol.md (a test compares both). Inbound commands are what
// the console sends; outbound messages are what the server sends.

export const Inbound = Object.freeze({
  ReceivedCmdStartGroupTasks: 1,
  ReceivedCmdTaskFailedTryAgainRunTaskStep: 2,
  ReceivedCmdTaskContinueTaskStep: 3,
  ReceivedCmdReloadGroupTasks: 4,
  ReceivedCmdTaskLocking: 5,
  ReceivedCmdUpdateUserProfile: 6,
  ReceivedCmdAdminAreaCreateNewRole: 7,
  ReceivedCmdAdminAreaUpdateRole: 8,
  ReceivedCmdAdminAreaUpdateRoleSortingOrder: 9,
  ReceivedCmdAdminAreaDeleteRole: 10,
  ReceivedCmdAllUsersUpdateUserRole: 11,
  ReceivedCmdAllUsersCreateNewUser: 12,
  ReceivedCmdAllUsersDeleteUser: 13,
  ReceivedCmdAllUsersUserDeactivation: 14,
  ReceivedCmdScannersUseScanners: 15,
  ReceivedCmdScannersDisconnectScanner: 16,
  ReceivedCmdHandleUserActionTaskStep: 18,
  ReceivedCmdCreateNewUserApiKey: 19,
  ReceivedCmdDeleteUserApiKey: 20,
  ReceivedCmdGroupTasksInstallPythonPackages: 21,
  ReceivedCmdGroupTasksInstallGlobalPythonPackages: 22,
  ReceivedCmdSubscribeToTopic: 23,
  ReceivedCmdDeleteAllNotifications: 24,
  ReceivedCmdDeleteOneNotification: 25,
  ReceivedCmdAdminAreaManageCheckWhichCategoriesAreAvailable: 26,
  ReceivedCmdAdminAreaManageAddLogManagerServerConnection: 27,
  ReceivedCmdAdminAreaManageDeleteLogManagerServerConnection: 28,
  ReceivedCmdCancelGroupTask: 29,
});

export const Outbound = Object.freeze({
  SentCmdInitUserSocketConnection: 1,
  SentCmdUpdateConnectedUsers: 2,
  SentCmdNewGroupTaskStarted: 3,
  SentCmdNewGroupTaskStep: 4,
  SentCmdUpdateGroupTaskStep: 5,
  SentCmdUpdateGroupTask: 6,
  SentCmdReloadingGroupTasks: 7,
  SentCmdGroupTasksReloaded: 8,
  SentCmdUpdateUserSessions: 9,
  SentCmdUpdateAllUsersUserAvatar: 10,
  SentCmdNewScanner: 11,
  SentCmdDeleteScanner: 12,
  SentCmdUpdateScannerUsedBy: 13,
  SentCmdScanResult: 14,
  SentCmdUpdateScannerLastUsed: 15,
  SentCmdTaskLocked: 16,
  SentCmdTaskUnlocked: 17,
  SentCmdUserProfileUpdated: 18,
  SentCmdAdminAreaNewRoleCreated: 19,
  SentCmdAdminAreaRoleUpdated: 20,
  SentCmdAdminAreaUpdateRoleSortingOrder: 21,
  SentCmdAdminAreaRoleDeleted: 22,
  SentCmdAllUsersUserRoleUpdated: 23,
  SentCmdRolePermissionsUpdated: 24,
  SentCmdErrorNoPermissions: 25,
  SentCmdAllUsersNewUserCreated: 26,
  SentCmdAllUsersUserDeleted: 27,
  SentCmdAllUsersUserDeactivation: 28,
  SentCmdGroupTasksCategoryGroupChanges: 29,
  SentCmdNewUserApiKeyCreated: 30,
  SentCmdDeletedUserApiKey: 31,
  SentCmdNewApiKeyUsageCount: 32,
  SentCmdInstallingPythonPackages: 33,
  SentCmdInstallingPythonPackagesFailed: 34,
  SentCmdInstallingPythonPackagesFinished: 35,
  SentCmdInstallingGlobalPythonPackages: 36,
  SentCmdInstallingGlobalPythonPackagesFailed: 37,
  SentCmdInstallingGlobalPythonPackagesFinished: 38,
  SentCmdUpdateUsers: 39,
  SentCmdNewNotification: 41,
  SentCmdAllNotificationsDeleted: 42,
  SentCmdOneNotificationDeleted: 43,
  SentCmdAdminAreaManageCheckedForAvailableCategories: 44,
  SentCmdAdminAreaManageLogManagerServerConnectionAdded: 45,
  SentCmdAdminAreaManageLogManagerServerConnectionRemoved: 46,
  SentCmdGroupTaskStepOutput: 47,
});

/** Close codes of the server's close frames. */
export const CloseCode = Object.freeze({
  /** The server is shutting down: reconnect later. */
  GoingAway: 1001,
  /** The session could not be checked (database unavailable): reconnect later. */
  TryAgainLater: 1013,
  /** No session, the session expired, or its user is deactivated. */
  Unauthorized: 4001,
  /** The session was ended (sign-out, password change, deactivation). */
  SessionClosed: 4002,
});

/** @typedef {"connecting" | "open" | "closed"} SocketState */
/** @typedef {(body: any) => void} MessageHandler */

const kFirstRetryMs = 500;
const kMaxRetryMs = 30000;

/**
 * One WebSocket per tab. It reconnects with exponential back-off until `close()` or until the server
 * ends the session (close codes 4001, 4002); handlers stay registered across reconnects, and the
 * subscribed topic is sent again on every new connection.
 */
export class Socket {
  constructor() {
    /** @type {WebSocket | null} */
    this.ws_ = null;
    /** @type {string} */
    this.token_ = "";
    /** @type {string} */
    this.topic_ = "";
    /** @type {SocketState} */
    this.state_ = "closed";
    this.retryMs_ = kFirstRetryMs;
    /** @type {number | undefined} */
    this.retryTimer_ = undefined;
    this.opened_ = 0;
    this.stopped_ = true;
    /** When (Date.now()) the current connection opened; 0 while there is none. */
    this.openedAt = 0;
    /** @type {Map<number, Set<MessageHandler>>} */
    this.handlers_ = new Map();
    /** @type {Set<(state: SocketState) => void>} */
    this.stateHandlers_ = new Set();
    /** @type {Set<() => void>} */
    this.reconnectHandlers_ = new Set();
    /** @type {(code: number) => void} */
    this.onSessionEnded = () => {};
  }

  /** @returns {SocketState} */
  get state() {
    return this.state_;
  }

  /**
   * Opens the socket with a session token (and keeps it open).
   * @param {string} token
   */
  connect(token) {
    this.token_ = token;
    this.stopped_ = false;
    this.retryMs_ = kFirstRetryMs;
    this.open_();
  }

  /** Closes the socket for good (sign-out); nothing reconnects. */
  close() {
    this.stopped_ = true;
    window.clearTimeout(this.retryTimer_);
    const ws = this.ws_;
    this.ws_ = null;
    this.opened_ = 0;
    this.openedAt = 0;
    this.topic_ = "";
    if (ws) ws.close(1000);
    this.setState_("closed");
  }

  /**
   * Sends a command. Returns false (and sends nothing) while not connected: commands are never queued,
   * so nothing is carried out twice or late.
   * @param {number} cmd
   * @param {unknown} [body]
   */
  send(cmd, body) {
    if (!this.ws_ || this.ws_.readyState !== WebSocket.OPEN) return false;
    this.ws_.send(JSON.stringify({ Cmd: cmd, Body: body ?? {} }));
    return true;
  }

  /**
   * Subscribes this tab's connection to a topic (one at a time; "" clears it).
   * @param {string} topic
   */
  subscribe(topic) {
    if (topic === this.topic_) return;
    this.topic_ = topic;
    this.send(Inbound.ReceivedCmdSubscribeToTopic, { topic });
  }

  /**
   * Calls `handler` with the body of every message `cmd`; returns the function that removes it.
   * @param {number} cmd
   * @param {MessageHandler} handler
   */
  on(cmd, handler) {
    let set = this.handlers_.get(cmd);
    if (!set) this.handlers_.set(cmd, (set = new Set()));
    set.add(handler);
    return () => set?.delete(handler);
  }

  /** @param {(state: SocketState) => void} handler */
  onState(handler) {
    this.stateHandlers_.add(handler);
    return () => this.stateHandlers_.delete(handler);
  }

  /**
   * Called after every reconnect (not after the first connect).
   * @param {() => void} handler
   */
  onReconnect(handler) {
    this.reconnectHandlers_.add(handler);
    return () => this.reconnectHandlers_.delete(handler);
  }

  /** @private */
  open_() {
    const scheme = location.protocol === "https:" ? "wss:" : "ws:";
    const ws = new WebSocket(`${scheme}//${location.host}/ws?auth=${encodeURIComponent(this.token_)}`);
    this.ws_ = ws;
    this.setState_("connecting");
    ws.onopen = () => {
      if (this.ws_ !== ws) return;
      this.retryMs_ = kFirstRetryMs;
      this.openedAt = Date.now();
      this.setState_("open");
      if (this.topic_) this.send(Inbound.ReceivedCmdSubscribeToTopic, { topic: this.topic_ });
      if (this.opened_++ > 0) for (const handler of [...this.reconnectHandlers_]) handler();
    };
    ws.onmessage = (event) => {
      if (this.ws_ !== ws || typeof event.data !== "string") return;
      let message;
      try {
        message = JSON.parse(event.data);
      } catch {
        return;
      }
      const set = this.handlers_.get(Number(message.Cmd));
      if (!set) return;
      for (const handler of [...set]) {
        try {
          handler(message.Body);
        } catch (error) {
          console.error("message handler failed", message.Cmd, error);
        }
      }
    };
    ws.onclose = (event) => {
      if (this.ws_ !== ws) return;
      this.ws_ = null;
      this.openedAt = 0;
      if (event.code === CloseCode.Unauthorized || event.code === CloseCode.SessionClosed) {
        this.stopped_ = true;
        this.setState_("closed");
        this.onSessionEnded(event.code);
        return;
      }
      this.setState_("closed");
      if (!this.stopped_) this.scheduleRetry_();
    };
  }

  /** @private */
  scheduleRetry_() {
    // Full jitter keeps many tabs from reconnecting in step after a server restart.
    const delay = this.retryMs_ / 2 + Math.random() * (this.retryMs_ / 2);
    this.retryMs_ = Math.min(this.retryMs_ * 2, kMaxRetryMs);
    this.retryTimer_ = window.setTimeout(() => {
      if (!this.stopped_) this.open_();
    }, delay);
  }

  /** @private @param {SocketState} state */
  setState_(state) {
    if (state === this.state_) return;
    this.state_ = state;
    for (const handler of [...this.stateHandlers_]) handler(state);
  }
}
