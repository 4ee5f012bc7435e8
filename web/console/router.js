// Hash routes: "#/tasks/Examples/<id>" needs no rule on the server, and reloading keeps the page.

/**
 * @typedef {object} PageContext
 * @property {HTMLElement} main  the page's area (empty when `render` is called)
 * @property {Record<string, string>} params  route parameters, decoded
 * @property {import("./protocol.js").Socket} socket
 * @property {import("./store.js").Store} store
 * @property {typeof import("./api.js").api} api
 * @property {(topic: string) => void} topic  subscribe this tab to a topic while the page is shown
 * @property {(cmd: number, handler: (body: any) => void) => void} on  a socket handler for the page's life
 * @property {(fn: () => void) => void} cleanup  run when the page goes away
 * @property {(fn: () => void) => void} onReconnect  replaces the default (render again) after a reconnect
 * @property {() => void} refresh  render the page again
 * @property {() => boolean} alive  false once the page went away
 */

/**
 * @typedef {object} Page
 * @property {(ctx: PageContext) => void | Promise<void>} render
 */

/**
 * @typedef {object} Route
 * @property {string[]} parts  pattern split at "/"; ":name" parts are parameters
 * @property {() => Promise<Page>} load
 * @property {(store: import("./store.js").Store, params: Record<string, string>) => boolean} allowed
 */

/** @type {Route[]} */
const routes = [];

/**
 * Registers a route, e.g. `route("/tasks/:category/:id", () => import("./pages/task.js"), canView)`.
 * `allowed` says whether the signed-in user may see the page (checked again whenever the store changes).
 * @param {string} pattern
 * @param {() => Promise<Page>} load
 * @param {Route["allowed"]} [allowed]
 */
export function route(pattern, load, allowed = () => true) {
  routes.push({ parts: pattern.split("/").filter(Boolean), load, allowed });
}

/**
 * Finds the route of a hash ("#/a/b"); null when none matches.
 * @param {string} hash
 * @returns {{ route: Route, params: Record<string, string> } | null}
 */
export function match(hash) {
  const parts = hash.replace(/^#/, "").split("/").filter(Boolean);
  for (const candidate of routes) {
    if (candidate.parts.length !== parts.length) continue;
    /** @type {Record<string, string>} */
    const params = {};
    let ok = true;
    candidate.parts.forEach((part, index) => {
      if (part.startsWith(":")) {
        try {
          params[part.slice(1)] = decodeURIComponent(parts[index]);
        } catch {
          ok = false;
        }
      } else if (part !== parts[index]) {
        ok = false;
      }
    });
    if (ok) return { route: candidate, params };
  }
  return null;
}

/**
 * Goes to a hash route ("#/tasks"); the page is shown by the hashchange listener.
 * @param {string} hash
 */
export function navigate(hash) {
  if (location.hash === hash) window.dispatchEvent(new HashChangeEvent("hashchange"));
  else location.hash = hash;
}

/**
 * Builds a hash from parts, encoding each: `link("tasks", category, id)` → "#/tasks/IT/abc".
 * @param {...string} parts
 */
export function link(...parts) {
  return `#/${parts.map((part) => encodeURIComponent(part)).join("/")}`;
}
