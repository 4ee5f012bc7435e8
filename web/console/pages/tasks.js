// "Group tasks": the categories the signed-in user may view, each a link to its page. The list follows
// the store, so a category that is added, reloaded away or granted while the page is open shows at once.

import { h, replace } from "../dom.js";
import { link } from "../router.js";

/** @param {import("../router.js").PageContext} ctx */
export function render(ctx) {
  const list = h("div", { class: "gt-categories" });
  ctx.main.append(h("h1", null, "Group tasks"), list);

  const show = () => {
    const categories = ctx.store.viewableCategories();
    if (categories.length === 0) {
      replace(list, h("p", { class: "empty" }, "There are no group task categories you may view."));
      return;
    }
    replace(list,
      h("p", { class: "muted" }, "Choose a category to see its groups and tasks."),
      h("ul", { class: "gt-category-list", "aria-label": "Categories" }, categories.map((category) =>
        h("li", { class: "card gt-category" },
          h("a", { href: link("tasks", category), class: "gt-category-name" }, category),
          h("span", { class: "muted" },
            ctx.store.canCategory(category, "new_task") ? "You may start tasks" : "View only")))));
  };
  show();
  ctx.cleanup(ctx.store.onChange(() => {
    if (ctx.alive()) show();
  }));
}
