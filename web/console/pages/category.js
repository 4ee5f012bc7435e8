// A category's page: its group definitions, each with a "Start task" dialog for users who may start
// tasks, and the category's task list, newest first, five to a page as the server pages it. The page
// subscribes to the category's topic, so started tasks, status changes and reloads of the definitions
// show without a reload.

import { ApiError, segment } from "../api.js";
import { button, field, h, modal, pager as pagerNav, replace, timeElement, toast, uniqueId } from "../dom.js";
import { Inbound, Outbound } from "../protocol.js";
import { link, navigate } from "../router.js";
import { categoryTopic, randomId, statusBadge } from "../grouptasks.js";

/** @typedef {import("../grouptasks.js").GroupTask} GroupTask */
/** @typedef {import("../grouptasks.js").GroupDefinition} GroupDefinition */
/** @typedef {import("../grouptasks.js").GlobalInputDefinition} GlobalInputDefinition */

/** How long the start dialog waits for the server to announce the new task. */
const kStartTimeoutMs = 15000;

/** @param {import("../router.js").PageContext} ctx */
export async function render(ctx) {
  const category = ctx.params.category;
  const state = {
    page: 1,
    totalPages: 0,
    /** @type {GroupTask[]} */
    tasks: [],
    /** @type {GroupDefinition[]} */
    groups: [],
    loading: false,
    /** A message arrived while a page was being read: read it again afterwards. */
    stale: false,
    reloading: false,
  };

  const reloadStatus = h("p", { class: "gt-reload-status", role: "status" });
  const groupsBody = h("div", { class: "gt-groups" });
  const tasksBody = h("div", { class: "gt-tasks" });
  const tasksStatus = h("p", { class: "sr-only", role: "status" });
  const pager = pagerNav("Task list pages", (page) => {
    state.page = page;
    void load();
  });
  const canReload = ctx.store.canCategory(category, "reload_group_config");
  const reloadButton = canReload ? button("Reload definitions", () => reloadDefinitions()) : null;

  ctx.main.append(
    h("nav", { class: "gt-breadcrumb", "aria-label": "Breadcrumb" },
      h("a", { href: "#/tasks" }, "Group tasks"), h("span", { "aria-hidden": "true" }, " › "),
      h("span", { "aria-current": "page" }, category)),
    h("div", { class: "row row-between gt-heading" }, h("h1", null, category), reloadButton),
    reloadStatus,
    h("section", { "aria-labelledby": "gt-groups-title" },
      h("h2", { id: "gt-groups-title" }, "Groups"), groupsBody),
    h("section", { "aria-labelledby": "gt-tasks-title" },
      h("h2", { id: "gt-tasks-title" }, "Tasks"), tasksStatus, tasksBody, pager));

  ctx.topic(categoryTopic(category));

  /** The start dialog that is open, if any; it closes with the page. */
  /** @type {HTMLDialogElement | null} */
  let openDialog = null;
  /** A start sent from the open dialog, waiting for the server's message 3 with its `rememberId`. */
  /** @type {{ dialog: HTMLDialogElement, rememberId: string, waiting: boolean, failed: (text: string) => void } | null} */
  let starting = null;
  ctx.cleanup(() => openDialog?.close());

  // ------------------------------------------------------------------------------------ reading

  /** Reads the current page of tasks and the definitions. */
  async function load() {
    if (state.loading) {
      state.stale = true;
      return;
    }
    state.loading = true;
    try {
      do {
        state.stale = false;
        const answer = await ctx.api("GET", `/v1/grouptasks/${segment(category)}`, { query: { page: state.page } });
        if (!ctx.alive()) return;
        state.tasks = Array.isArray(answer?.GroupTasks) ? answer.GroupTasks : [];
        state.totalPages = Number(answer?.TotalPages ?? 0);
        const groups = answer?.CategoryGroup?.groups;
        state.groups = Array.isArray(groups) ? groups : [];
        // A page past the end (the list never shrinks, but a page number may be stale): show the last.
        if (state.tasks.length === 0 && state.page > 1 && state.totalPages > 0 && state.page > state.totalPages) {
          state.page = state.totalPages;
          state.stale = true;
        }
      } while (state.stale);
      showGroups();
      showTasks();
    } catch (error) {
      if (!ctx.alive()) return;
      // 401: the permission to view the category is gone (or the session, which the shell handles).
      const text = error instanceof ApiError && error.status === 401
        ? "You may not view the tasks of this category."
        : "The tasks could not be read. Check the connection and try again.";
      replace(tasksBody, h("p", { class: "error", role: "alert" }, text), button("Try again", () => void load()));
    } finally {
      state.loading = false;
    }
  }

  // ------------------------------------------------------------------------------------ groups

  function showGroups() {
    groupsBody.setAttribute("aria-busy", state.reloading ? "true" : "false");
    if (state.groups.length === 0) {
      replace(groupsBody, h("p", { class: "empty" }, "No group definitions are loaded for this category."));
      return;
    }
    const canStart = ctx.store.canCategory(category, "new_task");
    replace(groupsBody, state.groups.map((group) => groupCard(group, canStart)));
  }

  /**
   * @param {GroupDefinition} group
   * @param {boolean} canStart
   */
  function groupCard(group, canStart) {
    const titleId = uniqueId("gt-group");
    const inputs = group.globalInputs ?? [];
    const steps = group.tasks ?? [];
    return h("article", { class: "card gt-group", "aria-labelledby": titleId },
      h("div", { class: "row row-between" },
        h("h3", { id: titleId }, group.name || group.id),
        canStart ? h("button", {
          type: "button", class: "btn btn-primary", disabled: state.reloading || steps.length === 0,
          "aria-describedby": titleId, onclick: () => openStart(group),
        }, "Start task") : null),
      inputs.length > 0
        ? h("p", { class: "gt-group-inputs" }, h("span", { class: "muted" }, "Asked when starting: "),
          inputs.map((input) => input.displayName || input.parameterName).join(", "))
        : null,
      steps.length === 0
        ? h("p", { class: "empty" }, "This group has no steps.")
        : h("ol", { class: "gt-steps", "aria-label": `Steps of ${group.name || group.id}` },
          steps.map((step) => h("li", null,
            h("span", { class: "gt-step-name" }, step.name || "(unnamed step)"),
            stepNotes(step)))));
  }

  /** @param {import("../grouptasks.js").StepDefinition} step */
  function stepNotes(step) {
    const notes = [];
    const parameters = step.parameters ?? [];
    if (parameters.length > 0) {
      notes.push(`asks for ${parameters.map((p) => p.displayName || p.parameterName).join(", ")}`);
    }
    if (step.onFinish === "pause") notes.push("pauses when done");
    if (step.undoPossible) notes.push("can be undone");
    if (step.repeatPossible) notes.push("can be repeated");
    return notes.length > 0 ? h("span", { class: "muted gt-step-notes" }, ` — ${notes.join("; ")}`) : null;
  }

  // ------------------------------------------------------------------------------------ tasks

  function showTasks() {
    if (state.tasks.length === 0) {
      replace(tasksBody, h("p", { class: "empty" }, "No task has been started in this category yet."));
    } else {
      replace(tasksBody, h("div", { class: "table-wrap" }, h("table", { class: "table table-stack gt-task-table" },
        h("thead", null, h("tr", null,
          ["Task", "Group", "Status", "Step", "Started by", "Started", "Ended"].map((title) =>
            h("th", { scope: "col" }, title)))),
        h("tbody", null, state.tasks.map(taskRow)))));
    }
    showPager();
  }

  /** @param {GroupTask} task */
  function taskRow(task) {
    return h("tr", { "data-task-id": task.Id },
      h("td", { "data-label": "Task" },
        h("a", { href: link("tasks", category, task.Id) }, task.Description || task.GroupName || task.Id)),
      h("td", { "data-label": "Group" }, task.GroupName || task.GroupId),
      h("td", { "data-label": "Status" }, statusBadge(task.Status)),
      h("td", { "data-label": "Step" }, `${task.CurrentTasksStep} of ${task.NumberOfSteps}`),
      h("td", { "data-label": "Started by" }, ctx.store.username(task.CreatorUserId)),
      h("td", { "data-label": "Started" }, timeElement(task.StartedAt)),
      h("td", { "data-label": "Ended" }, timeElement(task.EndedAt)));
  }

  function showPager() {
    pager.show(state.page, state.totalPages);
  }

  // ------------------------------------------------------------------------------------ live

  ctx.on(Outbound.SentCmdNewGroupTaskStarted, (body) => {
    /** @type {GroupTask | undefined} */
    const task = body?.GroupTask;
    // The topic already keeps other categories' messages away; the record's own category is checked
    // as well, so that nothing of another category can ever be listed here.
    if (!task || task.Category !== category) return;
    if (starting && starting.waiting && task.RememberId && task.RememberId === starting.rememberId) {
      const dialog = starting.dialog;
      starting = null;
      dialog.close();
      navigate(link("tasks", category, task.Id));
      return;
    }
    state.totalPages = Number(body.TotalPages ?? state.totalPages);
    tasksStatus.textContent = `Task started: ${task.Description || task.GroupName}`;
    if (state.loading) {
      state.stale = true;
    } else if (state.page === 1) {
      state.tasks = [task, ...state.tasks.filter((t) => t.Id !== task.Id)].slice(0, 5);
      showTasks();
    } else {
      // Every later page moves by one task.
      void load();
    }
  });

  ctx.on(Outbound.SentCmdUpdateGroupTask, (/** @type {GroupTask} */ task) => {
    if (!task || task.Category !== category) return;
    if (state.loading) {
      state.stale = true;
      return;
    }
    const index = state.tasks.findIndex((t) => t.Id === task.Id);
    if (index < 0) return;
    state.tasks[index] = task;
    const row = tasksBody.querySelector(`tr[data-task-id="${CSS.escape(task.Id)}"]`);
    if (row) row.replaceWith(taskRow(task));
    else showTasks();
  });

  ctx.on(Outbound.SentCmdReloadingGroupTasks, (body) => {
    if (body !== category) return;
    state.reloading = true;
    reloadStatus.textContent = "Reloading the group definitions…";
    reloadStatus.className = "gt-reload-status gt-reload-busy";
    if (reloadButton) reloadButton.disabled = true;
    showGroups();
  });

  ctx.on(Outbound.SentCmdGroupTasksReloaded, (body) => {
    if (body?.Category === category) {
      state.groups = Array.isArray(body.CategoryGroups) ? body.CategoryGroups : [];
      reloadStatus.textContent = "The group definitions were reloaded.";
    } else if (body?.RemovedCategory === category) {
      state.groups = [];
      reloadStatus.textContent = "This category has no group definitions any more.";
    } else {
      return;
    }
    state.reloading = false;
    reloadStatus.className = "gt-reload-status";
    if (reloadButton) reloadButton.disabled = false;
    showGroups();
  });

  ctx.on(Outbound.SentCmdErrorNoPermissions, () => {
    if (starting?.waiting) starting.failed("You may not start tasks in this category.");
  });

  // Start buttons follow the permission to start tasks, which may change while the page is open.
  let canStartShown = ctx.store.canCategory(category, "new_task");
  ctx.cleanup(ctx.store.onChange(() => {
    const canStart = ctx.store.canCategory(category, "new_task");
    if (!ctx.alive() || canStart === canStartShown) return;
    canStartShown = canStart;
    if (!canStart) openDialog?.close();
    showGroups();
  }));

  // After a reconnect the page reads everything again but keeps its page number and an open dialog.
  ctx.onReconnect(() => void load());

  function reloadDefinitions() {
    if (!ctx.socket.send(Inbound.ReceivedCmdReloadGroupTasks, { category })) {
      toast("Not connected to the server. Try again when the connection is back.", "error");
    }
  }

  // ------------------------------------------------------------------------------------ start

  /** @param {GroupDefinition} group */
  function openStart(group) {
    const inputs = (group.globalInputs ?? []).map((definition) => {
      const control = inputControl(definition);
      return { definition, control, wrapper: field(definition.displayName || definition.parameterName, control) };
    });
    const description = h("textarea", { name: "description", rows: "3" });
    const formError = h("p", { class: "error gt-start-error", role: "alert" });
    const submit = h("button", { type: "submit", class: "btn btn-primary" }, "Start task");
    const cancel = button("Cancel", () => dialog.close());
    const form = h("form", { novalidate: true, class: "gt-start-form" },
      inputs.length === 0 ? h("p", { class: "muted" }, "This group asks for no inputs when it starts.") : null,
      inputs.map((input) => input.wrapper),
      field("Description", description, "Optional: what this task is for."),
      formError,
      h("div", { class: "dialog-actions" }, cancel, submit));
    const dialog = modal(`Start task: ${group.name || group.id}`, [form], {
      onClose: () => {
        if (openDialog === dialog) openDialog = null;
        if (starting?.dialog === dialog) starting = null;
      },
    });
    openDialog = dialog;
    /** @type {number | undefined} */
    let timer;

    /** @param {boolean} busy */
    const setBusy = (busy) => {
      for (const element of form.querySelectorAll("input, select, textarea, button")) {
        if (element !== cancel) /** @type {HTMLInputElement} */ (element).disabled = busy;
      }
      submit.textContent = busy ? "Starting…" : "Start task";
    };

    /** @param {string} text */
    const failed = (text) => {
      window.clearTimeout(timer);
      if (starting) starting.waiting = false;
      setBusy(false);
      formError.textContent = text;
    };

    form.addEventListener("submit", (event) => {
      event.preventDefault();
      formError.textContent = "";
      /** @type {{ parameterName: string, value: string }[]} */
      const values = [];
      /** @type {HTMLElement | null} */
      let firstInvalid = null;
      for (const { definition, control, wrapper } of inputs) {
        const problem = inputProblem(definition, control);
        wrapper.setError(problem);
        if (problem) firstInvalid ??= control;
        values.push({ parameterName: definition.parameterName, value: control.value });
      }
      if (firstInvalid) {
        firstInvalid.focus();
        return;
      }
      const rememberId = randomId();
      const sent = ctx.socket.send(Inbound.ReceivedCmdStartGroupTasks, {
        category,
        id: group.id,
        groupName: group.name,
        description: description.value,
        numberOfSteps: (group.tasks ?? []).length,
        rememberId,
        // As the HTTP start stores them: one {parameterName, value} per global input, or null.
        globalInputs: values.length > 0 ? values : null,
      });
      if (!sent) {
        formError.textContent = "Not connected to the server. Try again when the connection is back.";
        return;
      }
      starting = { dialog, rememberId, waiting: true, failed };
      setBusy(true);
      timer = window.setTimeout(() => {
        if (starting?.rememberId === rememberId && starting.waiting) {
          failed("The server did not confirm the start. Look at the task list before you try again.");
        }
      }, kStartTimeoutMs);
    });
    dialog.addEventListener("close", () => window.clearTimeout(timer));
    (inputs[0]?.control ?? description).focus();
  }

  await load();
}

/**
 * The control of a global input, by its type: a list of choices when it has options, else an input of
 * the matching HTML type (text for types the browser does not know).
 * @param {GlobalInputDefinition} definition
 * @returns {HTMLInputElement | HTMLSelectElement | HTMLTextAreaElement}
 */
function inputControl(definition) {
  const type = String(definition.type ?? "").toLowerCase();
  const name = definition.parameterName;
  const choices = optionList(definition.options);
  if (choices.length > 0 || type === "select") {
    return h("select", { name, required: true },
      h("option", { value: "" }, "Choose…"),
      choices.map((choice) => h("option", { value: choice.value }, choice.label)));
  }
  if (type === "textarea" || type === "multiline") return h("textarea", { name, required: true, rows: "3" });
  const htmlTypes = ["number", "email", "url", "tel", "date", "time", "datetime-local"];
  return h("input", { type: htmlTypes.includes(type) ? type : "text", name, required: true,
    step: type === "number" ? "any" : null, autocomplete: "off" });
}

/**
 * The choices given in a global input's options: a list of texts or numbers, or of objects with a
 * "value" and a "label" (or "displayName" / "name").
 * @param {unknown} options
 * @returns {{ value: string, label: string }[]}
 */
function optionList(options) {
  if (!Array.isArray(options)) return [];
  /** @type {{ value: string, label: string }[]} */
  const choices = [];
  for (const option of options) {
    if (typeof option === "string" || typeof option === "number") {
      choices.push({ value: String(option), label: String(option) });
    } else if (option && typeof option === "object" && "value" in option) {
      const record = /** @type {Record<string, unknown>} */ (option);
      const label = record.label ?? record.displayName ?? record.name ?? record.value;
      choices.push({ value: String(record.value), label: String(label) });
    }
  }
  return choices;
}

/**
 * Why a global input's value cannot be sent, or "". The server wants a non-empty text for every
 * global input; typed controls also refuse what is not of their type (a number field holding letters).
 * @param {GlobalInputDefinition} definition
 * @param {HTMLInputElement | HTMLSelectElement | HTMLTextAreaElement} control
 */
function inputProblem(definition, control) {
  const label = definition.displayName || definition.parameterName;
  if (control instanceof HTMLInputElement && control.validity.badInput) {
    return control.type === "number" ? `${label} must be a number.` : `${label} is not complete.`;
  }
  if (control.value === "") {
    return control instanceof HTMLSelectElement ? `Choose a value for ${label}.` : `Enter a value for ${label}.`;
  }
  if (control instanceof HTMLInputElement && (control.validity.typeMismatch || control.validity.patternMismatch)) {
    return `${label} is not valid.`;
  }
  return "";
}
