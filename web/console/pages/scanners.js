// Placeholder until the page is built.

/** @param {import("../router.js").PageContext} ctx */
export function render(ctx) {
  ctx.main.append(Object.assign(document.createElement("h1"), { textContent: "scanners" }));
}
