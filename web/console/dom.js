// Building the page from data. Text from the server is always put on the page as text nodes: `h()`
// turns string children into text, and nothing in the console assigns HTML.

/** @typedef {string | number | Node | null | undefined | false} Child */
/** @typedef {Record<string, unknown>} Attrs */

/**
 * Creates an element. `attrs`: "class", "for", "aria-*", "data-*" and other attributes as strings;
 * `true` sets an empty attribute, `false`/null/undefined leaves it out; functions under "on<event>"
 * become listeners; "value" and "checked" set the element's property. Children may be nested arrays.
 * @template {keyof HTMLElementTagNameMap} K
 * @param {K} tag
 * @param {Attrs | null} [attrs]
 * @param {...(Child | Child[])} children
 * @returns {HTMLElementTagNameMap[K]}
 */
export function h(tag, attrs, ...children) {
  const element = document.createElement(tag);
  for (const [name, value] of Object.entries(attrs ?? {})) {
    if (value === undefined || value === null || value === false) continue;
    if (name.startsWith("on") && typeof value === "function") {
      element.addEventListener(name.slice(2).toLowerCase(), /** @type {EventListener} */ (value));
    } else if (name === "value" || name === "checked") {
      /** @type {any} */ (element)[name] = value;
    } else {
      element.setAttribute(name, value === true ? "" : String(value));
    }
  }
  append(element, children);
  return element;
}

/**
 * Appends children (strings as text).
 * @param {Node} parent
 * @param {(Child | Child[])[]} children
 */
export function append(parent, children) {
  for (const child of children.flat(Infinity)) {
    if (child === null || child === undefined || child === false) continue;
    parent.appendChild(child instanceof Node ? child : document.createTextNode(String(child)));
  }
}

/**
 * Removes every child of an element.
 * @param {Element} element
 */
export function clear(element) {
  element.replaceChildren();
}

/**
 * Replaces an element's children.
 * @param {Element} element
 * @param {...(Child | Child[])} children
 */
export function replace(element, ...children) {
  element.replaceChildren();
  append(element, children);
}

const dateFormat = new Intl.DateTimeFormat(undefined, { dateStyle: "medium", timeStyle: "medium" });

/**
 * A server time (RFC 3339 text) in the browser's zone and language; "—" for no time (empty, the zero
 * time "0001-01-01…", null).
 * @param {unknown} value
 */
export function formatDate(value) {
  if (typeof value !== "string" || value === "" || value.startsWith("0001-01-01")) return "—";
  const date = new Date(value);
  if (Number.isNaN(date.getTime())) return "—";
  return dateFormat.format(date);
}

/**
 * A `<time>` element showing `formatDate(value)`, with the machine-readable value.
 * @param {unknown} value
 */
export function timeElement(value) {
  const text = formatDate(value);
  return h("time", { datetime: text === "—" ? null : String(value) }, text);
}

/** How long a toast stays. */
const kToastMs = 4000;

/**
 * Shows a short message at the bottom of the page for a few seconds, read out by screen readers.
 * @param {string} text
 * @param {"info" | "error"} [kind]
 */
export function toast(text, kind = "info") {
  let region = document.getElementById("toasts");
  if (!region) {
    region = h("div", { id: "toasts", class: "toasts", role: "status", "aria-live": "polite" });
    document.body.appendChild(region);
  }
  const item = h("div", { class: `toast toast-${kind}` }, text);
  region.appendChild(item);
  window.setTimeout(() => item.remove(), kToastMs);
}

/**
 * A labelled form field: label, control and a place for the field's error.
 * @param {string} label
 * @param {HTMLInputElement | HTMLSelectElement | HTMLTextAreaElement} control
 * @param {string} [hint]
 */
export function field(label, control, hint) {
  if (!control.id) control.id = uniqueId("field");
  const error = h("p", { class: "field-error", id: `${control.id}-error`, "aria-live": "polite" });
  const hintElement = hint ? h("p", { class: "field-hint", id: `${control.id}-hint` }, hint) : null;
  control.setAttribute("aria-describedby", [hintElement?.id, error.id].filter(Boolean).join(" "));
  const wrapper = h("div", { class: "field" }, h("label", { for: control.id }, label), control, hintElement, error);
  return Object.assign(wrapper, {
    /** @param {string} text */
    setError(text) {
      error.textContent = text;
      if (text) control.setAttribute("aria-invalid", "true");
      else control.removeAttribute("aria-invalid");
    },
  });
}

let nextId = 0;

/**
 * An id unique in the page.
 * @param {string} prefix
 */
export function uniqueId(prefix) {
  nextId += 1;
  return `${prefix}-${nextId}`;
}

/**
 * Opens a modal dialog with a title, content and buttons; the dialog is removed when closed.
 * Returns the dialog element (call `.close()` to close it).
 * @param {string} title
 * @param {(Child | Child[])[]} content
 * @param {{ onClose?: () => void, className?: string }} [options]
 */
export function modal(title, content, options = {}) {
  const titleId = uniqueId("dialog-title");
  const dialogElement = h(
    "dialog",
    { class: `modal ${options.className ?? ""}`, "aria-labelledby": titleId },
    h("h2", { id: titleId }, title),
    ...content,
  );
  dialogElement.addEventListener("close", () => {
    dialogElement.remove();
    options.onClose?.();
  });
  document.body.appendChild(dialogElement);
  dialogElement.showModal();
  return dialogElement;
}

/**
 * A button.
 * @param {string} label
 * @param {(event: MouseEvent) => void} onClick
 * @param {{ kind?: "primary" | "danger" | "plain", type?: "button" | "submit", disabled?: boolean, title?: string }} [options]
 */
export function button(label, onClick, options = {}) {
  return h(
    "button",
    {
      type: options.type ?? "button",
      class: `btn btn-${options.kind ?? "plain"}`,
      disabled: options.disabled ?? false,
      title: options.title,
      onclick: onClick,
    },
    label,
  );
}

/**
 * Navigation through a paged list: "Previous page", "Page n of m" and "Next page". `go(page)` is called
 * with the page wanted (counted from 1); `show(page, totalPages)` updates the element in place (the
 * buttons keep the focus) and hides it while there is at most one page.
 * @param {string} label  the navigation's accessible name
 * @param {(page: number) => void} go
 * @param {{ previous?: string, next?: string }} [texts]  other button texts
 */
export function pager(label, go, texts = {}) {
  let current = 1;
  const text = h("span", { class: "muted", "aria-live": "polite" });
  const previous = button(texts.previous ?? "Previous page", () => go(current - 1));
  const next = button(texts.next ?? "Next page", () => go(current + 1));
  const nav = h("nav", { class: "pager", "aria-label": label, hidden: true }, previous, text, next);
  return Object.assign(nav, {
    /**
     * @param {number} page
     * @param {number} totalPages
     */
    show(page, totalPages) {
      current = page;
      text.textContent = `Page ${page} of ${Math.max(totalPages, 1)}`;
      previous.disabled = page <= 1;
      next.disabled = page >= totalPages;
      nav.hidden = totalPages <= 1;
    },
  });
}
