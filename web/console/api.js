// HTTP calls to the server's API under /v1, with the tab's session token.

import * as session from "./session.js";

/** An answer other than 2xx. `text` is the answer's body as text. */
export class ApiError extends Error {
  /**
   * @param {number} status
   * @param {string} text
   */
  constructor(status, text) {
    super(`${status} ${text}`);
    this.status = status;
    this.text = text;
  }
}

/** Called when the server answers 401 to a request that carried a session. */
let onUnauthorized = () => {};

/**
 * Sets what happens when the session is no longer accepted.
 * @param {() => void} handler
 */
export function setUnauthorizedHandler(handler) {
  onUnauthorized = handler;
}

/**
 * @typedef {object} RequestOptions
 * @property {unknown} [json]  a body sent as JSON
 * @property {FormData} [form] a multipart body
 * @property {Record<string, string | number>} [query]
 * @property {boolean} [anonymous] send no session (the login)
 */

/**
 * Calls the API and returns the parsed answer (JSON when the server says so, else text).
 * Throws `ApiError` for other answers than 2xx and `TypeError` when the server cannot be reached.
 * @param {string} method
 * @param {string} path  e.g. "/v1/user"
 * @param {RequestOptions} [options]
 * @returns {Promise<any>}
 */
export async function api(method, path, options = {}) {
  /** @type {Record<string, string>} */
  const headers = {};
  const token = session.token();
  if (!options.anonymous && token) headers["X-Authorization"] = token;
  /** @type {BodyInit | undefined} */
  let body;
  if (options.json !== undefined) {
    headers["Content-Type"] = "application/json";
    body = JSON.stringify(options.json);
  } else if (options.form) {
    body = options.form;
  }
  let url = path;
  if (options.query) {
    const query = new URLSearchParams();
    for (const [key, value] of Object.entries(options.query)) query.set(key, String(value));
    url += `?${query}`;
  }
  const response = await fetch(url, { method, headers, body, cache: "no-store" });
  const type = response.headers.get("Content-Type") ?? "";
  const text = await response.text();
  if (!response.ok) {
    if (response.status === 401 && !options.anonymous) onUnauthorized();
    throw new ApiError(response.status, text);
  }
  if (type.includes("application/json") && text !== "") return JSON.parse(text);
  return text;
}

/**
 * The part of a path, encoded for use in a URL path.
 * @param {string} value
 */
export function segment(value) {
  return encodeURIComponent(value);
}
