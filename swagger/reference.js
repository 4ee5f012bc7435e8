// Renders openapi.json (beside this page) as a reference: the operations grouped by tag, each with
// its method, path, summary, access, parameters, request bodies and answers, then the records they use.
// Every text from the document goes in through textContent; links are made only to anchors of this
// page and to relative addresses.

const METHODS = ["get", "put", "post", "delete", "options", "head", "patch", "trace"];

/**
 * An element with attributes and children (strings become text nodes).
 * @param {string} tag
 * @param {Record<string, string>} [attrs]
 * @param {...(Node|string|null|undefined)} children
 * @returns {HTMLElement}
 */
function el(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attrs)) node.setAttribute(name, value);
  for (const child of children) {
    if (child === null || child === undefined) continue;
    node.append(typeof child === "string" ? document.createTextNode(child) : child);
  }
  return node;
}

function code(text) {
  return el("code", {}, text);
}

// Anchor ids: the operation's id, or its method and path.
function operationAnchor(method, path, op) {
  const name = op.operationId || `${method}-${path}`;
  return "op-" + name.replace(/[^A-Za-z0-9_-]+/g, "-");
}

function schemaAnchor(name) {
  return "schema-" + name.replace(/[^A-Za-z0-9_-]+/g, "-");
}

// A relative address or an anchor: never another origin, never a script.
function isLocalHref(href) {
  return !/^[a-z][a-z0-9+.-]*:/i.test(href) && !href.startsWith("//");
}

// A text with [label](address) links, as the document's descriptions write them.
function richText(text) {
  const out = document.createDocumentFragment();
  const link = /\[([^\]]+)\]\(([^)\s]+)\)/g;
  let last = 0;
  for (const match of text.matchAll(link)) {
    out.append(text.slice(last, match.index));
    const [, label, href] = match;
    out.append(isLocalHref(href) ? el("a", { href }, label) : `${label} (${href})`);
    last = (match.index ?? 0) + match[0].length;
  }
  out.append(text.slice(last));
  return out;
}

function paragraphs(text) {
  const out = document.createDocumentFragment();
  for (const block of text.split(/\n\s*\n/)) {
    if (block.trim()) out.append(el("p", {}, richText(block.trim())));
  }
  return out;
}

class Reference {
  constructor(doc) {
    this.doc = doc;
    this.components = doc.components || {};
  }

  resolve(node) {
    let seen = 0;
    while (node && typeof node.$ref === "string" && seen++ < 10) {
      const parts = node.$ref.replace(/^#\//, "").split("/");
      let target = this.doc;
      for (const part of parts) target = target?.[part.replace(/~1/g, "/").replace(/~0/g, "~")];
      if (!target) break;
      node = target;
    }
    return node;
  }

  // A short description of a schema's type, with links to the records it names.
  typeOf(schema) {
    const out = document.createDocumentFragment();
    if (!schema || typeof schema !== "object") {
      out.append("any JSON");
      return out;
    }
    if (typeof schema.$ref === "string") {
      const name = schema.$ref.split("/").pop() || schema.$ref;
      out.append(el("a", { href: "#" + schemaAnchor(name) }, name));
      return out;
    }
    if ("const" in schema) {
      out.append(code(JSON.stringify(schema.const)));
      return out;
    }
    if (Array.isArray(schema.oneOf) || Array.isArray(schema.anyOf)) {
      const choices = schema.oneOf || schema.anyOf;
      out.append("one of: ");
      choices.forEach((choice, i) => {
        if (i) out.append(" | ");
        out.append(this.typeOf(choice));
      });
      return out;
    }
    const types = Array.isArray(schema.type) ? schema.type : schema.type ? [schema.type] : [];
    const main = types.filter((t) => t !== "null");
    if (main.length === 0 && types.length === 0) out.append("any JSON");
    main.forEach((type, i) => {
      if (i) out.append(" or ");
      if (type === "array") {
        out.append("array of ");
        out.append(this.typeOf(schema.items));
      } else if (type === "object" && schema.additionalProperties && typeof schema.additionalProperties === "object") {
        out.append("object of ");
        out.append(this.typeOf(schema.additionalProperties));
      } else {
        out.append(type);
      }
    });
    if (types.includes("null")) out.append(main.length ? " or null" : "null");
    const notes = [];
    if (schema.format) notes.push(schema.format);
    if (Array.isArray(schema.enum)) notes.push("one of " + schema.enum.map((v) => JSON.stringify(v)).join(", "));
    if (schema.pattern) notes.push("pattern " + schema.pattern);
    if (schema.minLength !== undefined || schema.maxLength !== undefined) {
      notes.push(`${schema.minLength ?? 0} to ${schema.maxLength ?? "∞"} characters`);
    }
    if (schema.minimum !== undefined || schema.maximum !== undefined) {
      notes.push(`${schema.minimum ?? "−∞"} to ${schema.maximum ?? "∞"}`);
    }
    if (schema.contentMediaType) notes.push(schema.contentMediaType);
    if (schema.contentEncoding) notes.push(schema.contentEncoding);
    if (notes.length) out.append(` (${notes.join("; ")})`);
    return out;
  }

  // The fields of an object schema as a table; null when it has none.
  propertiesTable(schema) {
    const props = schema && schema.properties;
    if (!props || typeof props !== "object" || Object.keys(props).length === 0) return null;
    const required = new Set(Array.isArray(schema.required) ? schema.required : []);
    const body = el("tbody");
    for (const [name, prop] of Object.entries(props)) {
      const type = el("td", {}, this.typeOf(prop));
      const nested = prop && prop.type === "object" ? this.propertiesTable(prop) : null;
      if (nested) type.append(nested);
      body.append(el("tr", {},
        el("td", {}, code(name)),
        type,
        el("td", {}, required.has(name) ? "yes" : "no"),
        el("td", {}, prop && prop.description ? richText(prop.description) : "")));
    }
    return el("table", { class: "fields" },
      el("thead", {}, el("tr", {}, el("th", { scope: "col" }, "Field"), el("th", { scope: "col" }, "Type"),
        el("th", { scope: "col" }, "Required"), el("th", { scope: "col" }, "Description"))),
      body);
  }

  // The media types of a body: each with the schema's type and, for an inline object, its fields.
  // Types that share one schema (form, multipart and XML bodies) are listed together.
  content(contents) {
    /** @type {{types: string[], media: any, key: string}[]} */
    const groups = [];
    for (const [type, media] of Object.entries(contents || {})) {
      const { xml, ...rest } = (media && media.schema) || {};
      const key = JSON.stringify({ ...media, schema: rest });
      const same = groups.find((g) => g.key === key);
      if (same) same.types.push(type);
      else groups.push({ types: [type], media, key });
    }
    const list = el("dl", { class: "content" });
    for (const { types, media } of groups) {
      const schema = media && media.schema;
      const dd = el("dd", {}, this.typeOf(schema));
      if (schema && !schema.$ref) {
        const table = this.propertiesTable(schema);
        if (table) dd.append(table);
      }
      if (media && media.encoding) {
        for (const [field, enc] of Object.entries(media.encoding)) {
          if (enc && enc.contentType) dd.append(el("p", { class: "note" }, `Part ${field}: `, code(enc.contentType)));
        }
      }
      const dt = el("dt", {});
      types.forEach((type, i) => {
        if (i) dt.append(", ");
        dt.append(code(type));
      });
      list.append(dt, dd);
    }
    return list;
  }

  access(op) {
    const security = Array.isArray(op.security) ? op.security : this.doc.security || [];
    if (security.length === 0) return el("p", { class: "access open" }, "Access: open (no session or key).");
    const schemes = this.components.securitySchemes || {};
    const names = security.flatMap((req) => Object.keys(req)).map((name) => {
      const scheme = schemes[name];
      return scheme && scheme.name ? `${name} (${scheme.name} header)` : name;
    });
    return el("p", { class: "access" }, "Access: " + names.join(" or ") + ".");
  }

  parameters(op, pathItem) {
    const params = [...(pathItem.parameters || []), ...(op.parameters || [])].map((p) => this.resolve(p));
    if (params.length === 0) return null;
    const body = el("tbody");
    for (const p of params) {
      body.append(el("tr", {},
        el("td", {}, code(p.name || "")),
        el("td", {}, p.in || ""),
        el("td", {}, this.typeOf(p.schema)),
        el("td", {}, p.required ? "yes" : "no"),
        el("td", {}, p.description ? richText(p.description) : "")));
    }
    return el("section", {}, el("h4", {}, "Parameters"),
      el("table", { class: "fields" },
        el("thead", {}, el("tr", {}, el("th", { scope: "col" }, "Name"), el("th", { scope: "col" }, "In"),
          el("th", { scope: "col" }, "Type"), el("th", { scope: "col" }, "Required"),
          el("th", { scope: "col" }, "Description"))),
        body));
  }

  requestBody(op) {
    const requestBody = this.resolve(op.requestBody);
    if (!requestBody) return null;
    const section = el("section", {}, el("h4", {}, requestBody.required ? "Request body (required)" : "Request body"));
    if (requestBody.description) section.append(paragraphs(requestBody.description));
    section.append(this.content(requestBody.content));
    return section;
  }

  answers(op) {
    const body = el("tbody");
    for (const [status, raw] of Object.entries(op.responses || {})) {
      const answer = this.resolve(raw) || {};
      const details = el("td", {});
      if (answer.content) details.append(this.content(answer.content));
      for (const [header, rawHeader] of Object.entries(answer.headers || {})) {
        const h = this.resolve(rawHeader) || {};
        details.append(el("p", { class: "note" }, "Header ", code(header), ": ", this.typeOf(h.schema),
          h.description ? " — " + h.description : ""));
      }
      if (!answer.content && !answer.headers) details.append("empty");
      body.append(el("tr", {},
        el("td", {}, el("span", { class: "status s" + status.charAt(0) }, status)),
        el("td", {}, answer.description ? richText(answer.description) : ""),
        details));
    }
    return el("section", {}, el("h4", {}, "Answers"),
      el("table", { class: "answers" },
        el("thead", {}, el("tr", {}, el("th", { scope: "col" }, "Status"), el("th", { scope: "col" }, "When"),
          el("th", { scope: "col" }, "Body"))),
        body));
  }

  operation(method, path, op, pathItem) {
    const id = operationAnchor(method, path, op);
    const article = el("article", { class: "op", id },
      el("h3", {},
        el("span", { class: "method " + method }, method.toUpperCase()), " ",
        code(path), " ",
        el("a", { class: "anchor", href: "#" + id, "aria-label": `Link to ${method.toUpperCase()} ${path}` }, "#")));
    if (op.summary) article.append(el("p", { class: "summary" }, op.summary));
    if (op.description) article.append(paragraphs(op.description));
    article.append(this.access(op));
    for (const part of [this.parameters(op, pathItem), this.requestBody(op), this.answers(op)]) {
      if (part) article.append(part);
    }
    return article;
  }

  // Operations by tag, in the order of the document's tag list (untagged ones last).
  groups() {
    const order = (this.doc.tags || []).map((t) => t.name);
    /** @type {Map<string, {tag: any, ops: any[]}>} */
    const groups = new Map();
    for (const name of order) groups.set(name, { tag: (this.doc.tags || []).find((t) => t.name === name), ops: [] });
    for (const [path, pathItem] of Object.entries(this.doc.paths || {})) {
      for (const method of METHODS) {
        const op = pathItem[method];
        if (!op) continue;
        const tag = (op.tags && op.tags[0]) || "other";
        if (!groups.has(tag)) groups.set(tag, { tag: { name: tag }, ops: [] });
        groups.get(tag)?.ops.push({ method, path, op, pathItem });
      }
    }
    return [...groups.values()].filter((g) => g.ops.length > 0);
  }

  render(main, nav) {
    const info = this.doc.info || {};
    const title = document.getElementById("title");
    if (title && info.title) title.textContent = info.title;
    if (info.title) document.title = info.title;
    main.replaceChildren();
    const intro = el("section", { class: "intro", id: "overview" }, el("h2", {}, "Overview"));
    if (info.version) intro.append(el("p", { class: "note" }, `Version ${info.version}, OpenAPI ${this.doc.openapi}.`));
    if (info.description) intro.append(paragraphs(info.description));
    main.append(intro);

    const toc = el("ul", {}, el("li", {}, el("a", { href: "#overview" }, "Overview")));
    for (const { tag, ops } of this.groups()) {
      const groupId = "tag-" + tag.name.replace(/[^A-Za-z0-9_-]+/g, "-");
      const section = el("section", { class: "tag", id: groupId }, el("h2", {}, tag.name));
      if (tag.description) section.append(paragraphs(tag.description));
      const entries = el("ul");
      for (const { method, path, op, pathItem } of ops) {
        section.append(this.operation(method, path, op, pathItem));
        entries.append(el("li", {}, el("a", { href: "#" + operationAnchor(method, path, op) },
          el("span", { class: "method " + method }, method.toUpperCase()), " ", path)));
      }
      main.append(section);
      toc.append(el("li", {}, el("a", { href: "#" + groupId }, tag.name), entries));
    }

    const schemas = this.components.schemas || {};
    if (Object.keys(schemas).length) {
      const section = el("section", { class: "records", id: "records" }, el("h2", {}, "Records"));
      const entries = el("ul");
      for (const [name, schema] of Object.entries(schemas)) {
        const id = schemaAnchor(name);
        const article = el("article", { class: "record", id },
          el("h3", {}, code(name), " ", el("a", { class: "anchor", href: "#" + id, "aria-label": `Link to ${name}` }, "#")));
        if (schema.description) article.append(paragraphs(schema.description));
        article.append(this.propertiesTable(schema) || el("p", {}, this.typeOf(schema)));
        section.append(article);
        entries.append(el("li", {}, el("a", { href: "#" + id }, name)));
      }
      main.append(section);
      toc.append(el("li", {}, el("a", { href: "#records" }, "Records"), entries));
    }
    nav.replaceChildren(el("h2", {}, "Contents"), toc);

    // The anchor in the address was not there before the document was drawn.
    if (location.hash.length > 1) document.getElementById(decodeURIComponent(location.hash.slice(1)))?.scrollIntoView();
  }
}

async function start() {
  const main = document.getElementById("reference");
  const nav = document.getElementById("contents");
  const status = document.getElementById("status");
  if (!main || !nav) return;
  try {
    const answer = await fetch("openapi.json", { headers: { Accept: "application/json" } });
    if (!answer.ok) throw new Error(`openapi.json answered ${answer.status}`);
    new Reference(await answer.json()).render(main, nav);
  } catch (error) {
    if (status) status.textContent = "The API reference could not be loaded: " + (error instanceof Error ? error.message : String(error));
  }
}

start();
