// The profile page: the user's picture, username, e-mail address and password, the open sessions, and
// the API keys (for users who may use them). Lists stay current through the "/user-profile" topic:
// sessions (message 9), keys created, deleted and used (30, 31, 32).

import { ApiError, segment } from "../api.js";
import { button, field, h, modal, replace, timeElement, toast, uniqueId } from "../dom.js";
import { Inbound, Outbound } from "../protocol.js";
import * as session from "../session.js";

const kTopic = "/user-profile";
const kApiKeysPermission = "user_profile.api_keys";

/** Largest picture the server takes, in bytes. */
const kMaxAvatarBytes = 5242880;
/** Content types the server takes for a picture. */
const kAvatarTypes = Object.freeze(["image/png", "image/jpeg", "image/jpg", "image/gif"]);
const kUsernameBytes = { min: 2, max: 20 };
const kPasswordBytes = { min: 6, max: 64 };
/** How long the page waits for the server's answer to a command before it says that none came. */
const kAnswerTimeoutMs = 10000;
/** The part of an API key that lists show. */
const kShownKeyChars = 8;

/** Answers of SentCmdUserProfileUpdated that refuse a change. */
const ProfileResult = Object.freeze({ UsernameTaken: 0, EmailTaken: 1, PasswordRefused: 2 });

const kNotConnected = "Not connected to the server. Try again when the connection is back.";
const kNoAnswer = "The server did not answer. Reload the page to see whether the change was made.";
const kPasswordChanged = "Your password has been changed. Sign in with the new password.";

/**
 * @typedef {object} SessionEntry  one session as the server lists it (never its token)
 * @property {string} IdForDeletion
 * @property {string} UserAgent
 * @property {number} ConnectionStatus  1 while a page has it open
 * @property {string} LastUsed
 * @property {string} ExpiresAt
 */

/**
 * @typedef {object} ApiKey  one API key; `Token` is whole only in the message of its creation
 * @property {string} Id
 * @property {string} Token
 * @property {string} Name
 * @property {number} UsageCount
 * @property {string} CreatedAt
 * @property {string} LastUsed
 */

/** The session this tab was found to use, kept while the tab keeps its token. */
let knownSession = { token: "", id: "" };

/** @param {import("../router.js").PageContext} ctx */
export async function render(ctx) {
  ctx.topic(kTopic);
  const picture = pictureSection(ctx);
  const account = accountSection(ctx);
  const password = passwordSection(ctx);
  const sessions = sessionsSection(ctx);
  const keys = apiKeysSection(ctx);
  const loadError = h("div", { class: "card", role: "alert", hidden: true },
    h("p", { class: "error" }, "Your profile could not be loaded. Check the connection and try again."),
    button("Try again", () => void load()));

  ctx.main.append(h("div", { class: "profile" },
    h("h1", null, "Profile"),
    loadError,
    h("div", { class: "profile-grid" }, picture, account.element, password.element),
    sessions.element,
    keys.element));

  ctx.on(Outbound.SentCmdUserProfileUpdated, (body) => {
    if (String(body?.UserId) !== ctx.store.me.UserId) return;
    account.onAnswer(body);
    password.onAnswer(body);
  });
  ctx.on(Outbound.SentCmdUpdateUserSessions, (body) => sessions.show(Array.isArray(body) ? body : []));
  ctx.on(Outbound.SentCmdNewUserApiKeyCreated, (body) => keys.created(body));
  ctx.on(Outbound.SentCmdDeletedUserApiKey, (body) => keys.deleted(String(body)));
  ctx.on(Outbound.SentCmdNewApiKeyUsageCount, (body) => keys.used(body));
  // The forms keep what was typed across a reconnect; only the data is read again.
  ctx.onReconnect(() => void load());
  // Read before the socket first opened, the list shows this tab's session as not connected.
  if (ctx.socket.state !== "open") {
    const stop = ctx.socket.onState((state) => {
      if (state !== "open") return;
      stop();
      void load();
    });
    ctx.cleanup(stop);
  }

  async function load() {
    try {
      const profile = await ctx.api("GET", "/v1/user/profile");
      if (!ctx.alive()) return;
      loadError.hidden = true;
      account.showEmail(String(profile?.Email ?? ""));
      sessions.show(Array.isArray(profile?.Sessions) ? profile.Sessions : []);
      keys.show(Array.isArray(profile?.ApiKeys) ? profile.ApiKeys : []);
    } catch (error) {
      if (!ctx.alive()) return;
      if (error instanceof ApiError && error.status === 401) return; // the shell ends the session
      loadError.hidden = false;
    }
  }
  await load();
}

// ------------------------------------------------------------------------------------------ picture

/**
 * The current picture and the upload of a new one, checked for size and type before it is sent.
 * @param {import("../router.js").PageContext} ctx
 */
function pictureSection(ctx) {
  const current = h("div", { class: "profile-avatar" });
  const input = h("input", { type: "file", accept: kAvatarTypes.join(",") });
  const chooser = field("New picture", input, "A PNG, JPEG or GIF picture of at most 5 MB.");
  const preview = h("figure", { class: "profile-preview", hidden: true });
  const upload = button("Upload picture", () => void send(), { kind: "primary", disabled: true });
  const status = h("p", { class: "profile-status", role: "status" });
  /** @type {File | null} */
  let chosen = null;
  let previewUrl = "";

  const showCurrent = () => {
    const name = ctx.store.me.Avatar;
    replace(current, name
      ? h("img", { src: `/avatars/${encodeURIComponent(name)}`, alt: "Your current picture" })
      : h("span", { class: "profile-avatar-empty" }, "No picture yet"));
  };
  let shownAvatar = ctx.store.me.Avatar;
  showCurrent();
  ctx.cleanup(ctx.store.onChange(() => {
    if (ctx.store.me.Avatar === shownAvatar) return;
    shownAvatar = ctx.store.me.Avatar;
    showCurrent();
  }));

  const clearPreview = () => {
    if (previewUrl) URL.revokeObjectURL(previewUrl);
    previewUrl = "";
    preview.hidden = true;
    replace(preview);
  };
  ctx.cleanup(clearPreview);

  input.addEventListener("change", () => {
    clearPreview();
    status.textContent = "";
    const file = input.files?.[0] ?? null;
    const problem = file ? avatarProblem(file) : "";
    chooser.setError(problem);
    chosen = file && !problem ? file : null;
    upload.disabled = !chosen;
    if (!chosen) return;
    previewUrl = URL.createObjectURL(chosen);
    replace(preview,
      h("img", { src: previewUrl, alt: "Preview of the new picture" }),
      h("figcaption", null, "Preview. Press “Upload picture” to use it."));
    preview.hidden = false;
  });

  async function send() {
    if (!chosen) return;
    const form = new FormData();
    form.append("file", chosen, chosen.name);
    upload.disabled = true;
    status.textContent = "Uploading…";
    try {
      await ctx.api("POST", "/v1/user/avatar", { form });
      if (!ctx.alive()) return;
      // Every page learns the new name from the server's announcement (message 10), the top bar too.
      status.textContent = "Your new picture is saved.";
      input.value = "";
      chosen = null;
      clearPreview();
    } catch (error) {
      if (!ctx.alive()) return;
      status.textContent = "";
      chooser.setError(uploadError(error));
      upload.disabled = false;
    }
  }

  return h("section", { class: "card", "aria-labelledby": "profile-picture-title" },
    h("h2", { id: "profile-picture-title" }, "Picture"),
    h("div", { class: "profile-picture" }, current, h("div", { class: "profile-picture-form" }, chooser, preview,
      h("div", { class: "row" }, upload), status)));
}

/**
 * Why a file cannot be a picture, as a sentence; "" when it can.
 * @param {File} file
 */
function avatarProblem(file) {
  if (file.size > kMaxAvatarBytes) {
    const bytes = new Intl.NumberFormat().format(file.size);
    return `This file is too large: a picture may have at most 5 MB (${new Intl.NumberFormat().format(kMaxAvatarBytes)} bytes), this one has ${bytes} bytes.`;
  }
  if (!kAvatarTypes.includes(file.type)) return "This file is not a PNG, JPEG or GIF picture. Choose one of those.";
  return "";
}

/**
 * The sentence for a refused upload.
 * @param {unknown} error
 */
function uploadError(error) {
  if (!(error instanceof ApiError)) return "The server cannot be reached. Check the connection and try again.";
  switch (error.status) {
    case 413:
      return "The server refused the picture: it is larger than 5 MB.";
    case 422:
      return "The server refused the picture: only PNG, JPEG and GIF pictures are taken.";
    case 400:
      return "The server received no picture. Choose the file again.";
    default:
      return `The picture could not be saved (${error.status}). Try again later.`;
  }
}

// ------------------------------------------------------------------------------------------ account

/**
 * Username and e-mail address (command 6); each refusal is shown next to its field.
 * @param {import("../router.js").PageContext} ctx
 */
function accountSection(ctx) {
  const username = h("input", { type: "text", autocomplete: "username", autocapitalize: "none", spellcheck: "false",
    value: ctx.store.me.Username });
  const email = h("input", { type: "email", autocomplete: "email", spellcheck: "false" });
  const usernameField = field("Username", username, "2 to 20 characters.");
  const emailField = field("E-mail", email);
  const save = h("button", { type: "submit", class: "btn btn-primary" }, "Save changes");
  const status = h("p", { class: "profile-status", role: "status" });
  let currentEmail = "";
  let currentUsername = ctx.store.me.Username;
  /** @type {number | undefined} */
  let pending;

  // A name changed in another tab shows here unless it is being edited.
  ctx.cleanup(ctx.store.onChange(() => {
    const name = ctx.store.me.Username;
    if (name === currentUsername) return;
    if (username.value === currentUsername) username.value = name;
    currentUsername = name;
  }));

  const done = () => {
    window.clearTimeout(pending);
    pending = undefined;
    save.disabled = false;
  };
  ctx.cleanup(() => window.clearTimeout(pending));

  const form = h("form", { class: "card", novalidate: true, "aria-labelledby": "profile-account-title" },
    h("h2", { id: "profile-account-title" }, "Account"),
    usernameField, emailField, h("div", { class: "row" }, save), status);
  form.addEventListener("submit", (event) => {
    event.preventDefault();
    usernameField.setError("");
    emailField.setError("");
    status.textContent = "";
    /** @type {Record<string, string>} */
    const changes = {};
    if (username.value !== currentUsername) {
      const length = byteLength(username.value);
      if (length < kUsernameBytes.min || length > kUsernameBytes.max) {
        usernameField.setError("A username has 2 to 20 characters.");
        username.focus();
        return;
      }
      changes.username = username.value;
    }
    if (email.value !== currentEmail) {
      if (email.value === "" || email.validity.typeMismatch) {
        emailField.setError("Enter an e-mail address such as name@example.com.");
        email.focus();
        return;
      }
      changes.email = email.value;
    }
    if (Object.keys(changes).length === 0) {
      status.textContent = "Nothing has changed.";
      return;
    }
    if (!ctx.socket.send(Inbound.ReceivedCmdUpdateUserProfile, { changes })) {
      status.textContent = kNotConnected;
      return;
    }
    save.disabled = true;
    status.textContent = "Saving…";
    pending = window.setTimeout(() => {
      done();
      status.textContent = kNoAnswer;
    }, kAnswerTimeoutMs);
  });

  /** @param {string} value */
  const showEmail = (value) => {
    if (email.value === currentEmail) email.value = value;
    currentEmail = value;
  };

  return {
    element: form,
    showEmail,
    /** @param {any} body  SentCmdUserProfileUpdated for this user */
    onAnswer(body) {
      const changes = body?.Changes;
      if (changes && typeof changes === "object") {
        if (typeof changes.Email === "string") showEmail(changes.Email);
        if (pending === undefined) return;
        done();
        status.textContent = "Your changes have been saved.";
        return;
      }
      if (pending === undefined) return;
      const result = Number(body?.Result);
      if (result === ProfileResult.UsernameTaken) {
        done();
        status.textContent = "";
        usernameField.setError("This username is already taken. Choose another one.");
        username.focus();
      } else if (result === ProfileResult.EmailTaken) {
        done();
        status.textContent = "";
        emailField.setError("This e-mail address is already used by another account.");
        email.focus();
      }
    },
  };
}

/**
 * The password change (command 6 with the old and the new password). The server ends every session
 * of the user when it succeeds, this tab's too, so the tab returns to the sign-in page.
 * @param {import("../router.js").PageContext} ctx
 */
function passwordSection(ctx) {
  // Lets password managers store the new password under the right name.
  const name = h("input", { type: "text", autocomplete: "username", value: ctx.store.me.Username, hidden: true,
    tabindex: "-1", "aria-hidden": "true" });
  const oldPassword = h("input", { type: "password", autocomplete: "current-password" });
  const newPassword = h("input", { type: "password", autocomplete: "new-password" });
  const repeat = h("input", { type: "password", autocomplete: "new-password" });
  const oldField = field("Current password", oldPassword);
  const newField = field("New password", newPassword, "6 to 64 characters.");
  const repeatField = field("Repeat the new password", repeat);
  const change = h("button", { type: "submit", class: "btn btn-primary" }, "Change password");
  const status = h("p", { class: "profile-status", role: "status" });
  /** @type {number | undefined} */
  let pending;

  const done = () => {
    window.clearTimeout(pending);
    pending = undefined;
    change.disabled = false;
    session.expectEnd("");
  };
  // The time-out outlives the page: a refusal that comes after the page was left must not leave the
  // password change's sign-in sentence behind for a later end of the session.

  const form = h("form", { class: "card", novalidate: true, "aria-labelledby": "profile-password-title" },
    h("h2", { id: "profile-password-title" }, "Password"),
    h("p", { class: "muted" }, "Changing the password signs you out everywhere, in this tab too. Then sign in again with the new password."),
    name, oldField, newField, repeatField, h("div", { class: "row" }, change), status);
  form.addEventListener("submit", (event) => {
    event.preventDefault();
    for (const item of [oldField, newField, repeatField]) item.setError("");
    status.textContent = "";
    name.value = ctx.store.me.Username;
    const length = byteLength(newPassword.value);
    if (oldPassword.value === "") {
      oldField.setError("Enter your current password.");
      oldPassword.focus();
    } else if (length < kPasswordBytes.min || length > kPasswordBytes.max) {
      newField.setError("A password has 6 to 64 characters.");
      newPassword.focus();
    } else if (repeat.value !== newPassword.value) {
      repeatField.setError("The two new passwords differ. Type the new password twice.");
      repeat.focus();
    } else {
      const changes = { oldPassword: session.encodePassword(oldPassword.value),
        newPassword: session.encodePassword(newPassword.value) };
      // Set before sending: the server may end the session right after the command.
      session.expectEnd(kPasswordChanged);
      if (!ctx.socket.send(Inbound.ReceivedCmdUpdateUserProfile, { changes })) {
        session.expectEnd("");
        status.textContent = kNotConnected;
        return;
      }
      change.disabled = true;
      status.textContent = "Changing the password…";
      pending = window.setTimeout(() => {
        done();
        status.textContent = kNoAnswer;
      }, kAnswerTimeoutMs);
    }
  });

  return {
    element: form,
    /** @param {any} body  SentCmdUserProfileUpdated for this user */
    onAnswer(body) {
      if (pending === undefined || Number(body?.Result) !== ProfileResult.PasswordRefused || body?.Changes) return;
      done();
      oldField.setError("The current password is wrong. The password was not changed.");
      oldPassword.value = "";
      oldPassword.focus();
    },
  };
}

// ----------------------------------------------------------------------------------------- sessions

/**
 * The user's open sessions, each with "Sign out this session".
 * @param {import("../router.js").PageContext} ctx
 */
function sessionsSection(ctx) {
  const body = h("div", null, h("p", { class: "muted" }, "Loading…"));
  /** @type {SessionEntry[]} */
  let shown = [];

  /**
   * @param {SessionEntry} entry
   * @param {HTMLButtonElement} trigger
   */
  async function signOut(entry, trigger) {
    trigger.disabled = true;
    try {
      await ctx.api("DELETE", `/v1/user/session/${segment(entry.IdForDeletion)}`);
      if (!ctx.alive()) return;
      // The server sends the new list too (message 9); this only spares the wait.
      show(shown.filter((item) => item.IdForDeletion !== entry.IdForDeletion));
    } catch (error) {
      if (ctx.alive() && !(error instanceof ApiError && error.status === 401)) {
        toast("The session could not be signed out. Try again.", "error");
      }
      trigger.disabled = false;
    }
  }

  /** @param {SessionEntry[]} list */
  function show(list) {
    shown = list;
    const current = currentSessionId(list, ctx.socket);
    const sorted = [...list].sort((a, b) => Number(b.IdForDeletion === current) - Number(a.IdForDeletion === current)
      || time(b.LastUsed) - time(a.LastUsed));
    if (sorted.length === 0) {
      replace(body, h("p", { class: "empty" }, "No open sessions."));
      return;
    }
    keepingFocus(body, "data-session", () => replace(body, h("div", { class: "table-wrap" }, h("table", { class: "table table-stack profile-sessions" },
      h("thead", null, h("tr", null,
        h("th", { scope: "col" }, "Browser"), h("th", { scope: "col" }, "Status"),
        h("th", { scope: "col" }, "Last used"), h("th", { scope: "col" }, "Expires"),
        h("th", { scope: "col" }, h("span", { class: "sr-only" }, "Action")))),
      h("tbody", null, sorted.map((entry) => {
        const isCurrent = entry.IdForDeletion === current;
        const nameId = uniqueId("session");
        const signOutButton = button("Sign out this session", () => void signOut(entry, signOutButton), { kind: "danger" });
        signOutButton.classList.add("btn-small");
        signOutButton.setAttribute("aria-describedby", nameId);
        return h("tr", { "data-session": entry.IdForDeletion, class: isCurrent ? "profile-current" : null },
          h("td", { "data-label": "Browser", id: nameId },
            h("span", { class: "profile-browser" }, browserName(String(entry.UserAgent ?? ""))),
            isCurrent ? h("span", { class: "profile-tag" }, "This tab") : null,
            entry.UserAgent ? h("span", { class: "profile-ua" }, String(entry.UserAgent)) : null),
          h("td", { "data-label": "Status" }, Number(entry.ConnectionStatus) === 1
            ? h("span", { class: "profile-online" }, "Connected") : h("span", { class: "muted" }, "Not connected")),
          h("td", { "data-label": "Last used" }, timeElement(entry.LastUsed)),
          h("td", { "data-label": "Expires" }, timeElement(entry.ExpiresAt)),
          h("td", null, signOutButton));
      }))))));
  }

  const element = h("section", { class: "card", "aria-labelledby": "profile-sessions-title" },
    h("h2", { id: "profile-sessions-title" }, "Sessions"),
    h("p", { class: "muted" }, "Every sign-in opens a session. Sign out the ones you no longer use."),
    body);
  return { element, show };
}

/**
 * The session of this tab among the listed ones, or "" when it cannot be told. The list never carries
 * tokens: this tab's session is the connected one with this browser's user agent, and when several
 * are, the one whose last use is this tab's connect time.
 * @param {SessionEntry[]} list
 * @param {import("../protocol.js").Socket} socket
 */
function currentSessionId(list, socket) {
  const token = session.token();
  if (knownSession.token === token && list.some((entry) => entry.IdForDeletion === knownSession.id)) {
    return knownSession.id;
  }
  if (socket.state !== "open" || !socket.openedAt) return "";
  const candidates = list.filter((entry) => Number(entry.ConnectionStatus) === 1 && entry.UserAgent === navigator.userAgent);
  let found = "";
  if (candidates.length === 1) {
    found = candidates[0].IdForDeletion;
  } else {
    const near = candidates.map((entry) => ({ entry, apart: Math.abs(time(entry.LastUsed) - socket.openedAt) }))
      .sort((a, b) => a.apart - b.apart);
    // Clocks of browser and server may differ a little; two sessions connected close together stay unmarked.
    if (near.length > 1 && near[0].apart < 3000 && near[1].apart - near[0].apart > 1000) found = near[0].entry.IdForDeletion;
  }
  if (found) knownSession = { token, id: found };
  return found;
}

/**
 * A short name for a user agent ("Firefox on Windows").
 * @param {string} agent
 */
function browserName(agent) {
  if (!agent) return "Unknown browser";
  const browser = /Edg\//.test(agent) ? "Edge" : /OPR\//.test(agent) ? "Opera" : /Firefox\//.test(agent) ? "Firefox"
    : /HeadlessChrome\//.test(agent) ? "Headless Chrome" : /Chrom(e|ium)\//.test(agent) ? "Chrome"
      : /Safari\//.test(agent) ? "Safari" : "";
  const system = /Windows/.test(agent) ? "Windows" : /Android/.test(agent) ? "Android"
    : /iPhone|iPad|iPod/.test(agent) ? "iOS" : /Macintosh|Mac OS X/.test(agent) ? "macOS"
      : /CrOS/.test(agent) ? "ChromeOS" : /Linux/.test(agent) ? "Linux" : "";
  if (browser && system) return `${browser} on ${system}`;
  return browser || system || "Other program";
}

// ----------------------------------------------------------------------------------------- API keys

/**
 * Create (command 19; the whole key is shown once), list and delete (command 20) API keys. Shown only
 * while the user may use keys: the server refuses and deletes keys of users who may not.
 * @param {import("../router.js").PageContext} ctx
 */
function apiKeysSection(ctx) {
  const nameInput = h("input", { type: "text", autocomplete: "off", maxlength: "100" });
  const nameField = field("Key name", nameInput, "Says what the key is for, e.g. “nightly report script”.");
  const create = h("button", { type: "submit", class: "btn btn-primary" }, "Create API key");
  const status = h("p", { class: "profile-status", role: "status" });
  const fresh = h("div", { class: "profile-newkey", hidden: true });
  const list = h("div", null, h("p", { class: "muted" }, "Loading…"));
  /** @type {Map<string, ApiKey>} */
  const keys = new Map();
  /** @type {{ name: string, timer: number } | null} */
  let pending = null;
  /** Key ids whose deletion was asked for, with the time-out that reports a missing answer. */
  /** @type {Map<string, number>} */
  const deleting = new Map();
  let freshId = "";

  ctx.cleanup(() => {
    if (pending) window.clearTimeout(pending.timer);
    for (const timer of deleting.values()) window.clearTimeout(timer);
  });

  const form = h("form", { class: "profile-keyform", novalidate: true }, nameField,
    h("div", { class: "row" }, create), status);
  form.addEventListener("submit", (event) => {
    event.preventDefault();
    nameField.setError("");
    status.textContent = "";
    const name = nameInput.value.trim();
    if (!name) {
      nameField.setError("Enter a name for the key.");
      nameInput.focus();
      return;
    }
    if (!ctx.socket.send(Inbound.ReceivedCmdCreateNewUserApiKey, { Name: name })) {
      status.textContent = kNotConnected;
      return;
    }
    create.disabled = true;
    status.textContent = "Creating the key…";
    pending = {
      name,
      timer: window.setTimeout(() => {
        pending = null;
        create.disabled = false;
        status.textContent = kNoAnswer;
      }, kAnswerTimeoutMs),
    };
  });

  /** @param {ApiKey} key */
  function showFresh(key) {
    freshId = key.Id;
    const value = h("input", { type: "text", readonly: true, value: key.Token, class: "mono", spellcheck: "false",
      autocomplete: "off" });
    const copied = h("span", { class: "profile-status", role: "status" });
    const copy = button("Copy key", () => void copyText(value).then((ok) => {
      copied.textContent = ok ? "Copied." : "Copying failed: select the key and copy it by hand.";
    }));
    replace(fresh,
      h("h3", null, "Your new API key"),
      h("p", { class: "profile-once" },
        "This is the only time the whole key is shown. Copy it now and keep it safe: it will not be shown again."),
      field("New API key", value),
      h("div", { class: "row" }, copy, button("Done", hideFresh), copied));
    fresh.hidden = false;
    value.focus();
    value.select();
  }

  function hideFresh() {
    freshId = "";
    fresh.hidden = true;
    replace(fresh);
  }

  /**
   * @param {ApiKey} key
   * @param {HTMLButtonElement} trigger  gets the focus back when the dialog is left
   */
  function confirmDelete(key, trigger) {
    /** @type {HTMLDialogElement} */
    let dialog;
    const yes = button("Delete", () => {
      dialog.close();
      if (!ctx.socket.send(Inbound.ReceivedCmdDeleteUserApiKey, { Id: key.Id })) {
        toast(kNotConnected, "error");
        return;
      }
      deleting.set(key.Id, window.setTimeout(() => {
        deleting.delete(key.Id);
        renderList();
        toast(kNoAnswer, "error");
      }, kAnswerTimeoutMs));
      renderList();
    }, { kind: "danger" });
    dialog = modal("Delete API key", [
      h("p", null, `Delete the API key “${key.Name}”? Scripts that use it are refused from then on.`),
      h("div", { class: "dialog-actions" }, button("Cancel", () => dialog.close()), yes),
    ], { onClose: () => {
      // The list may have been drawn again meanwhile: focus the key's button as it is now.
      const again = list.querySelector(`[data-key="${CSS.escape(key.Id)}"] button`);
      if (again instanceof HTMLButtonElement && !again.disabled) again.focus();
      else if (trigger.isConnected) trigger.focus();
    } });
    yes.focus();
  }

  function renderList() {
    if (keys.size === 0) {
      replace(list, h("p", { class: "empty" }, "No API keys yet."));
      return;
    }
    const sorted = [...keys.values()].sort((a, b) => time(b.CreatedAt) - time(a.CreatedAt));
    keepingFocus(list, "data-key", () => replace(list, h("div", { class: "table-wrap" }, h("table", { class: "table table-stack profile-keys" },
      h("thead", null, h("tr", null,
        h("th", { scope: "col" }, "Name"), h("th", { scope: "col" }, "Key"), h("th", { scope: "col" }, "Created"),
        h("th", { scope: "col" }, "Last used"), h("th", { scope: "col" }, "Uses"),
        h("th", { scope: "col" }, h("span", { class: "sr-only" }, "Action")))),
      h("tbody", null, sorted.map((key) => {
        const nameId = uniqueId("key");
        const busy = deleting.has(key.Id);
        const remove = button(busy ? "Deleting…" : "Delete", () => confirmDelete(key, remove), { kind: "danger", disabled: busy });
        remove.classList.add("btn-small");
        remove.setAttribute("aria-describedby", nameId);
        return h("tr", { "data-key": key.Id },
          h("td", { "data-label": "Name", id: nameId, class: "profile-keyname" }, key.Name || "(no name)"),
          h("td", { "data-label": "Key" }, h("code", null, shortKey(key.Token))),
          h("td", { "data-label": "Created" }, timeElement(key.CreatedAt)),
          h("td", { "data-label": "Last used" }, timeElement(key.LastUsed)),
          h("td", { "data-label": "Uses", class: "profile-uses" }, String(key.UsageCount)),
          h("td", null, remove));
      }))))));
  }

  const element = h("section", { class: "card", "aria-labelledby": "profile-keys-title" },
    h("h2", { id: "profile-keys-title" }, "API keys"),
    h("p", { class: "muted" }, "Scripts send a key in the X-Api-Key header instead of signing in. A key acts as you."),
    form, fresh, list);
  const updateVisibility = () => {
    element.hidden = !ctx.store.can(kApiKeysPermission);
  };
  updateVisibility();
  ctx.cleanup(ctx.store.onChange(updateVisibility));

  return {
    element,
    /** @param {any[]} items  the keys as the profile lists them */
    show(items) {
      keys.clear();
      for (const item of items) keys.set(String(item.Id), apiKey(item));
      for (const id of [...deleting.keys()]) {
        if (!keys.has(id)) {
          window.clearTimeout(deleting.get(id));
          deleting.delete(id);
        }
      }
      renderList();
    },
    /** @param {any} body  SentCmdNewUserApiKeyCreated: the key with its whole token */
    created(body) {
      if (!body?.Id) return;
      const key = apiKey(body);
      keys.set(key.Id, { ...key, Token: shortKey(key.Token) });
      renderList();
      // Other tabs of the user list the key too; only the tab that asked for it shows it whole.
      if (pending && pending.name === key.Name) {
        window.clearTimeout(pending.timer);
        pending = null;
        create.disabled = false;
        status.textContent = "";
        nameInput.value = "";
        showFresh(key);
      }
    },
    /** @param {string} id  SentCmdDeletedUserApiKey */
    deleted(id) {
      window.clearTimeout(deleting.get(id));
      const asked = deleting.delete(id);
      const existed = keys.delete(id);
      if (freshId === id) hideFresh();
      renderList();
      if (asked && existed) toast("The API key was deleted.");
    },
    /** @param {any} body  SentCmdNewApiKeyUsageCount */
    used(body) {
      const key = keys.get(String(body?.Id));
      if (!key) return;
      key.UsageCount = Math.max(key.UsageCount, Number(body.UsageCount ?? 0));
      key.LastUsed = String(body.LastUsed ?? key.LastUsed);
      renderList();
    },
  };
}

/**
 * @param {any} item
 * @returns {ApiKey}
 */
function apiKey(item) {
  return {
    Id: String(item.Id ?? ""),
    Token: String(item.Token ?? ""),
    Name: String(item.Name ?? ""),
    UsageCount: Number(item.UsageCount ?? 0),
    CreatedAt: String(item.CreatedAt ?? ""),
    LastUsed: String(item.LastUsed ?? ""),
  };
}

/**
 * A key as lists show it: its first characters and "…" (the server lists keys that way already).
 * @param {string} token
 */
function shortKey(token) {
  const head = token.endsWith("…") ? token.slice(0, -1) : token;
  return `${head.slice(0, kShownKeyChars)}…`;
}

/**
 * Copies an input's text; true when it worked.
 * @param {HTMLInputElement} input
 */
async function copyText(input) {
  try {
    if (navigator.clipboard && window.isSecureContext) {
      await navigator.clipboard.writeText(input.value);
      return true;
    }
  } catch {
    // Falls back to copying the selection below.
  }
  input.focus();
  input.select();
  try {
    return document.execCommand("copy");
  } catch {
    return false;
  }
}

// ---------------------------------------------------------------------------------------------- misc

/**
 * Draws a list again and gives the focus back to the button of the row that had it, so that live
 * updates never take the keyboard's place away.
 * @param {HTMLElement} container
 * @param {string} attribute  the rows' identifying attribute
 * @param {() => void} draw
 */
function keepingFocus(container, attribute, draw) {
  const active = document.activeElement;
  const row = active instanceof HTMLElement && container.contains(active) ? active.closest(`[${attribute}]`) : null;
  const id = row?.getAttribute(attribute) ?? null;
  draw();
  if (id === null) return;
  const again = container.querySelector(`[${attribute}="${CSS.escape(id)}"] button`);
  if (again instanceof HTMLButtonElement) again.focus();
}

/** @param {string} text */
function byteLength(text) {
  return new TextEncoder().encode(text).length;
}

/**
 * A server time in milliseconds; 0 for no time.
 * @param {unknown} value
 */
function time(value) {
  const ms = typeof value === "string" ? Date.parse(value) : NaN;
  return Number.isNaN(ms) ? 0 : ms;
}
