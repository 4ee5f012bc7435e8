// The equipment page: open a stock item of the inventory service by its id to see its picture and its
// documentation (title, type, notes with pictures), create and edit documentation; list the machines
// at a stock location. The server reads the inventory for us; when it cannot (no inventory service
// configured, the service down or refusing the server's token) the page says so in a sentence.
//
// Notes are plain text with an optional picture each. A note's text goes on the page as text; its
// picture is an <img> from the documentation's folder in the public static folder, where the server
// stores it under a file name it chose. New pictures go to the server as data URLs.

import { ApiError, segment } from "../api.js";
import { button, field, h, modal, pager, replace, timeElement, toast } from "../dom.js";
import { link, navigate } from "../router.js";

const kView = "equipment_documentation.view";
const kCreate = "equipment_documentation.create";
const kEdit = "equipment_documentation.edit";

/** Kinds of documentation. The server stores the number (1 to 255) and leaves its meaning to us. */
const kTypes = /** @type {const} */ ([
  [1, "Manual"],
  [2, "Maintenance"],
  [3, "Repair"],
  [4, "Inspection"],
  [5, "Other"],
]);

const kMaxTitle = 60;
/** A picture larger than this is refused before it is read (it travels base64 encoded in JSON). */
const kMaxPictureBytes = 20 * 1024 * 1024;
/** The server's limit on a request body. */
const kMaxBodyBytes = 100 * 1024 * 1024;
const kPictureTypes = ["image/png", "image/jpeg"];

const kNotConfigured = "The inventory service is not configured or the server cannot use it, so stock items "
  + "cannot be looked up. Ask an administrator to set up the inventory connection.";
const kServerUnreachable = "The server cannot be reached. Check the connection and try again.";

/**
 * @typedef {object} Documentation  one documentation as the server sends it
 * @property {string} Id
 * @property {string} StockItemId
 * @property {number} Type
 * @property {string} Title
 * @property {string} Notes  JSON text of a list of {Image, Description}
 * @property {string} CreatedByUserId
 * @property {string} CreatedAt
 * @property {string} UpdatedAt
 */

/**
 * @typedef {object} Note  a note as the editor holds it
 * @property {string} description
 * @property {string} image  a stored picture's file name, a new picture's data URL, or ""
 */

/**
 * @typedef {object} Machine  one stock entry of the machine list
 * @property {string} Notes
 * @property {number} Status
 * @property {number} Part
 * @property {{ Name: string, Thumbnail: string }} part_detail
 */

/** The machine filter last used in this tab, so that coming back to the page shows it again. */
let lastMachineFilter = { location: "", whitelist: "", blacklist: "" };

/** @param {import("../router.js").PageContext} ctx */
export function render(ctx) {
  const stockItemId = ctx.params.stockItemId ?? "";
  ctx.main.append(h("h1", null, "Equipment"), lookupForm(stockItemId));

  /** @type {(() => void)[]} */
  const onReconnect = [];
  if (stockItemId === "") onReconnect.push(machinesSection(ctx));
  else onReconnect.push(stockItemSection(ctx, stockItemId));
  // Nothing here is live; after a reconnect the data is read again without losing what was typed.
  ctx.onReconnect(() => onReconnect.forEach((reload) => reload()));
}

/**
 * The form that opens a stock item by its id.
 * @param {string} current  the stock item shown now ("" for none)
 */
function lookupForm(current) {
  const input = h("input", { type: "text", inputmode: "numeric", autocomplete: "off", spellcheck: "false",
    value: current, required: true });
  const idField = field("Stock item ID", input, "The item's number in the inventory");
  // The button stands beside the input, above the hint and the error.
  const line = h("div", { class: "equipment-lookup-line" });
  input.replaceWith(line);
  line.append(input, button("Open", () => {}, { kind: "primary", type: "submit" }));
  const form = h("form", { class: "equipment-lookup", "aria-label": "Open a stock item", novalidate: true },
    idField);
  form.addEventListener("submit", (event) => {
    event.preventDefault();
    const id = input.value.trim();
    if (!/^[0-9]+$/.test(id)) {
      idField.setError("Enter the stock item's number (digits only).");
      input.focus();
      return;
    }
    idField.setError("");
    navigate(link("equipment", id));
  });
  return form;
}

// ---------------------------------------------------------------------------------------- stock item

/**
 * A stock item: its picture and its documentation list. Returns the function that reads it again.
 * @param {import("../router.js").PageContext} ctx
 * @param {string} stockItemId
 */
function stockItemSection(ctx, stockItemId) {
  if (!/^[0-9]+$/.test(stockItemId)) {
    ctx.main.append(h("p", { class: "error", role: "alert" },
      `“${stockItemId}” is not a stock item ID: stock item IDs are made of digits only.`));
    return () => {};
  }
  const headingId = "equipment-item-heading";
  const listArea = h("div", { class: "equipment-docs", "aria-live": "polite", "aria-busy": "true" });
  const actions = h("div", { class: "row" });
  ctx.main.append(h("section", { class: "equipment-item", "aria-labelledby": headingId },
    h("h2", { id: headingId }, `Stock item ${stockItemId}`),
    h("div", { class: "equipment-item-body" },
      thumbnail(stockItemId),
      h("div", { class: "equipment-item-docs" },
        h("div", { class: "row row-between" }, h("h3", null, "Documentation"), actions),
        listArea))));

  let page = 1;
  let loads = 0;
  let rights = "";

  /**
   * Reads the shown page of the list. `focus`: the documentation whose heading gets the focus
   * afterwards ("first": the page's first), so that keyboard users keep their place when the
   * buttons they used are replaced.
   * @param {string} [focus]
   */
  const load = async (focus) => {
    const mine = ++loads;
    listArea.setAttribute("aria-busy", "true");
    /** @type {any} */
    let answer;
    try {
      answer = await ctx.api("GET", `/v1/equipment/documentations/${segment(stockItemId)}`, { query: { page } });
    } catch (error) {
      if (!ctx.alive() || mine !== loads) return;
      listArea.removeAttribute("aria-busy");
      replace(actions);
      replace(listArea, h("p", { class: "notice notice-error", role: "alert" }, listError(error)));
      return;
    }
    if (!ctx.alive() || mine !== loads) return;
    listArea.removeAttribute("aria-busy");
    rights = currentRights(ctx);
    /** @type {Documentation[]} */
    const docs = Array.isArray(answer?.Documentations) ? answer.Documentations : [];
    const status = Number(answer?.Status ?? 0);
    const totalPages = Number(answer?.TotalPages ?? 0);
    if (docs.length === 0 && page > 1 && status === 200) {
      // The page is beyond the end (documentation went away meanwhile): show the first.
      page = 1;
      void load(focus);
      return;
    }
    // Documentation is kept for items the inventory knows; a list answer with documentation in it
    // does not ask the inventory, so an item with documentation counts as known.
    const known = docs.length > 0 || status === 200;
    replace(actions, known && ctx.store.can(kCreate)
      ? button("New documentation", () => openEditor(ctx, stockItemId, null, () => {
        page = 1;
        void load("first");
      }), { kind: "primary" })
      : null);
    if (docs.length === 0) {
      replace(listArea, known ? h("p", { class: "empty" }, "This stock item has no documentation yet.")
        : h("p", { class: "notice notice-error", role: "alert" }, itemStatusMessage(status, stockItemId)));
      return;
    }
    replace(listArea,
      docs.map((doc) => documentationCard(ctx, doc, () => void load(doc.Id))),
      totalPages > 1 ? documentationPager(page, totalPages, (next) => {
        page = next;
        void load("first");
      }) : null);
    const heading = focus === "first" ? listArea.querySelector("h4")
      : focus ? document.getElementById(`equipment-doc-${focus}`) : null;
    /** @type {HTMLElement | null} */ (heading)?.focus();
  };

  // Buttons follow the user's rights: a role change while the page is open shows or hides them.
  ctx.cleanup(ctx.store.onChange(() => {
    if (ctx.store.can(kView) && rights !== "" && currentRights(ctx) !== rights) void load();
  }));
  void load();
  return () => void load();
}

/** @param {import("../router.js").PageContext} ctx */
function currentRights(ctx) {
  return `${ctx.store.can(kCreate)},${ctx.store.can(kEdit)}`;
}

/**
 * The stock item's picture from the inventory, or a placeholder when there is none (the server
 * answers an error then, or nothing usable).
 * @param {string} stockItemId
 */
function thumbnail(stockItemId) {
  const placeholder = () => h("div", { class: "equipment-thumb equipment-thumb-none" }, "No picture available");
  const frame = h("div", { class: "equipment-thumb-frame" });
  const image = h("img", {
    class: "equipment-thumb",
    src: `/v1/equipment/thumbnail/${segment(stockItemId)}`,
    alt: `Picture of stock item ${stockItemId}`,
    onerror: () => replace(frame, placeholder()),
    onload: () => {
      if (image.naturalWidth === 0) replace(frame, placeholder());
    },
  });
  frame.append(image);
  return frame;
}

/**
 * The sentence for a documentation list that the server could not give.
 * @param {unknown} error
 */
function listError(error) {
  if (!(error instanceof ApiError)) return kServerUnreachable;
  switch (error.status) {
    case 401:
      return "You may not see equipment documentation.";
    case 500:
      return kNotConfigured;
    case 503:
      return "The inventory service is busy. Try again in a moment.";
    default:
      return `The documentation could not be read (the server answered ${error.status}).`;
  }
}

/**
 * What the inventory said about an item without documentation.
 * @param {number} status  the inventory service's status (0: not reachable)
 * @param {string} stockItemId
 */
function itemStatusMessage(status, stockItemId) {
  switch (status) {
    case 0:
      return `The inventory service cannot be reached right now, so stock item ${stockItemId} cannot be checked. Try again later.`;
    case 401:
      return `The inventory service refused the server's access token, so stock item ${stockItemId} cannot be checked. Ask an administrator to check the inventory connection.`;
    case 404:
      return `There is no stock item ${stockItemId} in the inventory.`;
    default:
      return `The inventory service answered with status ${status} for stock item ${stockItemId}.`;
  }
}

/**
 * The notes of a documentation, from their JSON text; anything unreadable gives no notes.
 * @param {string} text
 * @returns {Note[]}
 */
function parseNotes(text) {
  /** @type {unknown} */
  let list;
  try {
    list = JSON.parse(text);
  } catch {
    return [];
  }
  if (!Array.isArray(list)) return [];
  return list.filter((note) => note && typeof note === "object").map((note) => ({
    description: typeof note.Description === "string" ? note.Description : "",
    image: typeof note.Image === "string" ? note.Image : "",
  }));
}

/**
 * Where the static route serves a stored picture of a documentation.
 * @param {string} documentationId
 * @param {string} image  the picture's file name
 */
function pictureUrl(documentationId, image) {
  return `/equipmentdocumentation/${segment(documentationId)}/${segment(image)}`;
}

/** @param {number} type */
function typeName(type) {
  return kTypes.find(([number]) => number === type)?.[1] ?? `Type ${type}`;
}

/**
 * One documentation: title, type, author, times, notes with pictures, and "Edit" for who may.
 * @param {import("../router.js").PageContext} ctx
 * @param {Documentation} doc
 * @param {() => void} reload
 */
function documentationCard(ctx, doc, reload) {
  const title = String(doc.Title ?? "");
  const notes = parseNotes(String(doc.Notes ?? ""));
  const headingId = `equipment-doc-${doc.Id}`;
  return h("article", { class: "card equipment-doc", "aria-labelledby": headingId },
    h("div", { class: "row row-between" },
      h("h4", { id: headingId, tabindex: "-1" }, title),
      ctx.store.can(kEdit)
        ? h("button", { type: "button", class: "btn btn-small", "aria-label": `Edit ${title}`,
          onclick: () => void editLatest(ctx, doc, reload) }, "Edit")
        : null),
    h("dl", { class: "equipment-meta" },
      h("div", null, h("dt", null, "Type"), h("dd", null, typeName(Number(doc.Type)))),
      h("div", null, h("dt", null, "Author"), h("dd", null, ctx.store.username(String(doc.CreatedByUserId)))),
      h("div", null, h("dt", null, "Created"), h("dd", null, timeElement(doc.CreatedAt))),
      h("div", null, h("dt", null, "Updated"), h("dd", null, timeElement(doc.UpdatedAt)))),
    notes.length === 0 ? h("p", { class: "empty" }, "No notes.")
      : h("ol", { class: "equipment-notes", "aria-label": `Notes of ${title}` }, notes.map((note, index) =>
        h("li", null,
          note.image ? notePicture(pictureUrl(doc.Id, note.image), `Picture of note ${index + 1}`) : null,
          note.description ? h("p", { class: "equipment-note-text" }, note.description) : null))));
}

/**
 * Opens the editor with the documentation as stored now (someone may have changed it since the list
 * was read: its pictures' names must be the current ones).
 * @param {import("../router.js").PageContext} ctx
 * @param {Documentation} doc
 * @param {() => void} reload
 */
async function editLatest(ctx, doc, reload) {
  const stockItemId = String(doc.StockItemId);
  /** @type {Documentation} */
  let latest;
  try {
    latest = await ctx.api("GET", `/v1/equipment/documentation/${segment(stockItemId)}/${segment(doc.Id)}`);
  } catch (error) {
    toast(error instanceof ApiError && error.status === 401 ? "You may not do this"
      : "The documentation could not be read. Try again.", "error");
    return;
  }
  if (!ctx.alive()) return;
  openEditor(ctx, stockItemId, latest?.Id === doc.Id ? latest : doc, reload);
}

/**
 * A stored picture, linked to itself at full size; a picture that cannot be loaded says so.
 * @param {string} url
 * @param {string} alt
 */
function notePicture(url, alt) {
  const anchor = h("a", { class: "equipment-picture", href: url, target: "_blank", rel: "noopener" });
  anchor.append(h("img", { src: url, alt, loading: "lazy",
    onerror: () => anchor.replaceWith(h("p", { class: "muted" }, `${alt}: the picture cannot be shown.`)) }));
  return anchor;
}

/**
 * The pager of a stock item's documentation, built anew with each page read.
 * @param {number} page
 * @param {number} totalPages
 * @param {(page: number) => void} go
 */
function documentationPager(page, totalPages, go) {
  const nav = pager("Documentation pages", go);
  nav.show(page, totalPages);
  return nav;
}

// -------------------------------------------------------------------------------------------- editor

/**
 * The dialog that creates a documentation (`doc` null) or edits one.
 * @param {import("../router.js").PageContext} ctx
 * @param {string} stockItemId
 * @param {Documentation | null} doc
 * @param {() => void} saved  called after the server stored it
 */
function openEditor(ctx, stockItemId, doc, saved) {
  const title = h("input", { type: "text", maxlength: String(kMaxTitle), required: true, autocomplete: "off",
    value: doc ? String(doc.Title ?? "") : "" });
  const titleField = field("Title", title, `At most ${kMaxTitle} characters`);
  const currentType = doc ? Number(doc.Type) : kTypes[0][0];
  const type = h("select", null,
    kTypes.map(([number, name]) => h("option", { value: String(number) }, name)),
    kTypes.some(([number]) => number === currentType) ? null
      : h("option", { value: String(currentType) }, typeName(currentType)));
  type.value = String(currentType);

  /** @type {Note[]} */
  const notes = doc ? parseNotes(String(doc.Notes ?? "")) : [{ description: "", image: "" }];
  const notesList = h("ol", { class: "equipment-edit-notes" });
  const addNote = button("Add note", () => {
    notes.push({ description: "", image: "" });
    renderNotes();
    /** @type {HTMLTextAreaElement | null} */ (notesList.querySelector("li:last-child textarea"))?.focus();
  });
  const message = h("p", { class: "field-error", role: "alert" });
  const save = button("Save", () => {}, { kind: "primary", type: "submit" });

  const renderNotes = () => {
    replace(notesList, notes.map((note, index) => noteEditor(note, index, {
      documentationId: doc?.Id ?? "",
      remove: () => {
        notes.splice(index, 1);
        renderNotes();
        addNote.focus();
      },
      moveUp: index === 0 ? null : () => {
        [notes[index - 1], notes[index]] = [notes[index], notes[index - 1]];
        renderNotes();
        /** @type {HTMLTextAreaElement | null} */ (notesList.children[index - 1]?.querySelector("textarea"))?.focus();
      },
      changed: renderNotes,
    })));
  };
  renderNotes();

  const form = h("form", { class: "equipment-editor", novalidate: true },
    titleField,
    field("Type", type),
    h("fieldset", { class: "equipment-notes-fieldset" }, h("legend", null, "Notes"), notesList, addNote),
    message,
    h("div", { class: "dialog-actions" }, button("Cancel", () => dialog.close()), save));

  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    message.textContent = "";
    const titleText = title.value.trim();
    if (titleText === "") {
      titleField.setError("Enter a title.");
      title.focus();
      return;
    }
    if ([...titleText].length > kMaxTitle) {
      titleField.setError(`The title is longer than ${kMaxTitle} characters.`);
      title.focus();
      return;
    }
    titleField.setError("");
    // Empty notes (no text, no picture) are left out.
    const sent = notes.filter((note) => note.description.trim() !== "" || note.image !== "")
      .map((note) => ({ Image: note.image, Description: note.description }));
    const body = doc
      ? { documentationId: doc.Id, type: Number(type.value), title: titleText, notes: sent }
      : { stockItemId, type: Number(type.value), title: titleText, notes: sent };
    if (JSON.stringify(body).length > kMaxBodyBytes) {
      message.textContent = "The pictures are too large together: at most 100 MiB can be sent at once, "
        + "and pictures grow by a third on the way. Leave some out or make them smaller.";
      return;
    }
    save.disabled = true;
    try {
      await ctx.api("POST", doc ? "/v1/equipment/documentation/edit" : "/v1/equipment/documentation/create",
        { json: body });
    } catch (error) {
      if (!dialog.open) return;
      message.textContent = saveError(error);
      save.disabled = false;
      return;
    }
    dialog.close();
    toast(doc ? "Documentation saved" : "Documentation created");
    if (ctx.alive()) saved();
  });

  const dialog = modal(doc ? "Edit documentation" : "New documentation", [form],
    { className: "equipment-dialog" });
  ctx.cleanup(() => {
    if (dialog.open) dialog.close();
  });
  title.focus();
}

/**
 * The editor of one note: its text, its picture (shown, removable, replaceable) and the buttons that
 * remove it or move it up.
 * @param {Note} note
 * @param {number} index
 * @param {{ documentationId: string, remove: () => void, moveUp: (() => void) | null, changed: () => void }} options
 */
function noteEditor(note, index, options) {
  const n = index + 1;
  const text = h("textarea", { rows: "3", value: note.description,
    oninput: () => {
      note.description = text.value;
    } });
  const file = h("input", { type: "file", accept: kPictureTypes.join(",") });
  const fileField = field(`Note ${n} picture`, file, note.image ? "Choose a file to replace the picture" : "PNG or JPEG");
  file.addEventListener("change", () => {
    const chosen = file.files?.[0];
    if (!chosen) return;
    if (!kPictureTypes.includes(chosen.type)) {
      fileField.setError("Choose a PNG or JPEG picture.");
      file.value = "";
      return;
    }
    if (chosen.size > kMaxPictureBytes) {
      fileField.setError("This picture is larger than 20 MiB.");
      file.value = "";
      return;
    }
    const reader = new FileReader();
    reader.addEventListener("load", () => {
      note.image = String(reader.result);
      options.changed();
      /** @type {HTMLElement | null} */
      const again = document.querySelector(`[data-note-picture="${n}"]`);
      again?.focus();
    });
    reader.addEventListener("error", () => fileField.setError("The picture could not be read."));
    reader.readAsDataURL(chosen);
  });
  file.setAttribute("data-note-picture", String(n));

  const source = note.image.startsWith("data:") ? note.image
    : note.image ? pictureUrl(options.documentationId, note.image) : "";
  return h("li", { class: "equipment-edit-note" },
    field(`Note ${n} text`, text),
    source ? h("div", { class: "equipment-edit-picture" },
      h("img", { src: source, alt: `Picture of note ${n}` }),
      h("button", { type: "button", class: "btn btn-small", "aria-label": `Remove picture of note ${n}`,
        onclick: () => {
          note.image = "";
          options.changed();
        } }, "Remove picture")) : null,
    fileField,
    h("div", { class: "row" },
      options.moveUp ? h("button", { type: "button", class: "btn btn-small", "aria-label": `Move up note ${n}`,
        onclick: options.moveUp }, "Move up") : null,
      h("button", { type: "button", class: "btn btn-small btn-danger", "aria-label": `Remove note ${n}`,
        onclick: options.remove }, "Remove note")));
}

/**
 * The sentence for a documentation the server did not store.
 * @param {unknown} error
 */
function saveError(error) {
  if (!(error instanceof ApiError)) return kServerUnreachable;
  switch (error.status) {
    case 400:
      return `The server refused the documentation: a title of at most ${kMaxTitle} characters and a type are needed.`;
    case 401:
      return "You may not do this";
    case 413:
      return "The pictures are too large to be sent at once.";
    default:
      return `The documentation could not be saved (the server answered ${error.status}). A picture may be unreadable; try again.`;
  }
}

// ------------------------------------------------------------------------------------------ machines

/**
 * The machines at a stock location, with the part filters. Returns the function that reads the
 * shown list again.
 * @param {import("../router.js").PageContext} ctx
 */
function machinesSection(ctx) {
  const location = h("input", { type: "text", inputmode: "numeric", autocomplete: "off", required: true,
    value: lastMachineFilter.location });
  const whitelist = h("input", { type: "text", autocomplete: "off", value: lastMachineFilter.whitelist });
  const blacklist = h("input", { type: "text", autocomplete: "off", value: lastMachineFilter.blacklist });
  const locationField = field("Location ID", location, "The stock location's number in the inventory");
  const whitelistField = field("Only these part IDs", whitelist, "Part IDs separated by commas; empty: every part");
  const blacklistField = field("Leave out these part IDs", blacklist, "Part IDs separated by commas");
  const result = h("div", { class: "equipment-machines", "aria-live": "polite" });
  const form = h("form", { class: "equipment-machines-form", novalidate: true },
    h("div", { class: "equipment-filters" }, locationField, whitelistField, blacklistField),
    button("Show machines", () => {}, { kind: "primary", type: "submit" }));

  /** @type {{ Location: number, WhitelistParts: number[], BlacklistParts: number[] } | null} */
  let shown = null;
  let loads = 0;

  const load = async () => {
    if (!shown) return;
    const query = shown;
    const mine = ++loads;
    result.setAttribute("aria-busy", "true");
    /** @type {Machine[]} */
    let machines;
    try {
      const answer = await ctx.api("POST", "/v1/machines", { json: query });
      machines = Array.isArray(answer) ? answer : [];
    } catch (error) {
      if (!ctx.alive() || mine !== loads) return;
      result.removeAttribute("aria-busy");
      replace(result, h("p", { class: "notice notice-error", role: "alert" }, machinesError(error)));
      return;
    }
    if (!ctx.alive() || mine !== loads) return;
    result.removeAttribute("aria-busy");
    replace(result, machinesTable(query.Location, machines));
  };

  form.addEventListener("submit", (event) => {
    event.preventDefault();
    const place = location.value.trim();
    const only = partIds(whitelist.value);
    const without = partIds(blacklist.value);
    locationField.setError(/^[0-9]+$/.test(place) ? "" : "Enter the location's number (digits only).");
    whitelistField.setError(only ? "" : "Enter part IDs (numbers) separated by commas.");
    blacklistField.setError(without ? "" : "Enter part IDs (numbers) separated by commas.");
    const invalid = form.querySelector('[aria-invalid="true"]');
    if (invalid || !only || !without) {
      /** @type {HTMLElement | null} */ (invalid)?.focus();
      return;
    }
    lastMachineFilter = { location: place, whitelist: whitelist.value, blacklist: blacklist.value };
    shown = { Location: Number(place), WhitelistParts: only, BlacklistParts: without };
    void load();
  });

  const headingId = "equipment-machines-heading";
  ctx.main.append(h("section", { class: "equipment-machines-section", "aria-labelledby": headingId },
    h("h2", { id: headingId }, "Machines"),
    h("p", { class: "muted" }, "The machines that stand at a stock location of the inventory."),
    form, result));
  if (lastMachineFilter.location !== "") form.requestSubmit();
  return () => void load();
}

/**
 * Part ids typed as "7, 9 12"; null when something else was typed.
 * @param {string} text
 * @returns {number[] | null}
 */
function partIds(text) {
  const pieces = text.split(/[\s,;]+/).filter(Boolean);
  if (!pieces.every((piece) => /^[0-9]+$/.test(piece))) return null;
  return pieces.map(Number);
}

/**
 * @param {number} location
 * @param {Machine[]} machines
 */
function machinesTable(location, machines) {
  if (machines.length === 0) return h("p", { class: "empty" }, `No machines at location ${location}.`);
  return h("div", { class: "table-wrap" },
    h("table", { class: "table table-stack" },
      h("caption", null, machines.length === 1 ? `1 machine at location ${location}`
        : `${machines.length} machines at location ${location}`),
      h("thead", null, h("tr", null,
        h("th", { scope: "col" }, "Machine"), h("th", { scope: "col" }, "Part ID"),
        h("th", { scope: "col" }, "Status"), h("th", { scope: "col" }, "Notes"))),
      h("tbody", null, machines.map((machine) => h("tr", null,
        h("td", { "data-label": "Machine" }, String(machine.part_detail?.Name ?? "") || "—"),
        h("td", { "data-label": "Part ID" }, String(machine.Part ?? "")),
        h("td", { "data-label": "Status" }, String(machine.Status ?? "")),
        h("td", { "data-label": "Notes", class: "equipment-note-text" }, String(machine.Notes ?? "") || "—"))))));
}

/**
 * The sentence for a machine list that the server could not give.
 * @param {unknown} error
 */
function machinesError(error) {
  if (!(error instanceof ApiError)) return kServerUnreachable;
  switch (error.status) {
    case 400:
      return "The server refused the filter. Check the location and part IDs.";
    case 500:
      return "The machine list is not available: the inventory service is not configured, cannot be reached "
        + "or refused the server's request. Ask an administrator to check the inventory connection.";
    case 503:
      return "The inventory service is busy. Try again in a moment.";
    default:
      return `The machine list could not be read (the server answered ${error.status}).`;
  }
}
