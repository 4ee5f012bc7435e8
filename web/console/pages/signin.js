// The sign-in page (shown instead of the shell).

import { api, ApiError } from "../api.js";
import { field, h, replace } from "../dom.js";
import * as session from "../session.js";

/**
 * Shows the sign-in form in `root`; `onSignedIn` runs once a session token is stored.
 * @param {HTMLElement} root
 * @param {{ message?: string, onSignedIn: () => void }} options
 */
export function renderSignIn(root, options) {
  const username = h("input", { type: "text", name: "username", autocomplete: "username", required: true,
    autocapitalize: "none", spellcheck: "false" });
  const password = h("input", { type: "password", name: "password", autocomplete: "current-password", required: true });
  const message = h("p", { class: "signin-message", role: "alert" }, options.message ?? "");
  const submit = h("button", { type: "submit", class: "btn btn-primary" }, "Sign in");
  const form = h("form", { class: "signin-form", novalidate: true },
    h("h1", null, "Sign in"),
    h("p", { class: "muted" }, "OpsDesk"),
    message,
    field("Username", username),
    field("Password", password),
    submit);

  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    if (!username.value || !password.value) {
      message.textContent = "Enter your username and password.";
      (username.value ? password : username).focus();
      return;
    }
    submit.disabled = true;
    message.textContent = "";
    try {
      const answer = await api("POST", "/v1/user/auth/login", {
        anonymous: true,
        json: { Username: username.value, Password: session.encodePassword(password.value) },
      });
      session.setToken(String(answer.Session));
      options.onSignedIn();
    } catch (error) {
      message.textContent = signInError(error);
      password.value = "";
      password.focus();
    } finally {
      submit.disabled = false;
    }
  });

  replace(root, h("main", { class: "signin", id: "main" }, form));
  username.focus();
}

/**
 * The sentence shown for a failed sign-in.
 * @param {unknown} error
 */
function signInError(error) {
  if (!(error instanceof ApiError)) return "The server cannot be reached. Check the connection and try again.";
  switch (error.status) {
    case 400:
      return "Wrong username or password";
    case 401:
      return "This account is deactivated. Ask an administrator to reactivate it.";
    case 429:
      return "Too many sign-in attempts. Wait a minute and try again.";
    default:
      return `Signing in failed (${error.status}). Try again later.`;
  }
}
