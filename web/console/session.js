// The session token of this tab. It lives in sessionStorage: closing the tab forgets it, and other
// tabs sign in on their own.

const kKey = "opsdesk.session";

/** The current session token, or "". */
export function token() {
  return sessionStorage.getItem(kKey) ?? "";
}

/**
 * Remembers a new session token.
 * @param {string} value
 */
export function setToken(value) {
  sessionStorage.setItem(kKey, value);
}

let expectedEnd = "";

/**
 * Sets the sentence the sign-in page shows when the server next ends this tab's session, for an end
 * this tab itself asked for (its own password change); "" goes back to the usual sentence.
 * @param {string} message
 */
export function expectEnd(message) {
  expectedEnd = message;
}

/** The sentence set by `expectEnd` (then forgotten), or "". */
export function takeExpectedEnd() {
  const message = expectedEnd;
  expectedEnd = "";
  return message;
}

/** Forgets the session token. */
export function forget() {
  sessionStorage.removeItem(kKey);
  expectedEnd = "";
}

/**
 * The password as the login expects it: standard Base64 of its UTF-8 bytes.
 * @param {string} password
 */
export function encodePassword(password) {
  let binary = "";
  for (const byte of new TextEncoder().encode(password)) binary += String.fromCharCode(byte);
  return btoa(binary);
}
