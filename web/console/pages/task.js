// The page of one group task: every step of its group with the step's status, who ran it, its times,
// its log (live while the script runs), the files it produced, the input form of a waiting step with
// live co-editing, and the actions the signed-in user may take on the task and its current step.
//
// The page reads the task and its step rows over HTTP and then follows the category's topic: message 4
// adds a step row, 5 changes one, 6 replaces the task, 47 appends a running step's output, 16/17 tell
// who is typing in a waiting step and when their lock ends.

import { ApiError, segment } from "../api.js";
import { button, field, h, modal, replace, timeElement, toast, uniqueId } from "../dom.js";
import { Status, UserAction, categoryTopic, randomId, statusBadge } from "../grouptasks.js";
import { Inbound, Outbound } from "../protocol.js";
import { link } from "../router.js";

/** @typedef {import("../grouptasks.js").StepParameter} ParameterDef */
/** @typedef {import("../grouptasks.js").StepDefinition} StepDef */
/** @typedef {import("../grouptasks.js").GroupDefinition} GroupDef */

/**
 * @typedef {object} Row  a step row with the log shown for it
 * @property {import("../grouptasks.js").GroupTaskStep & { Files?: string, LockedByUserId?: string }} record
 * @property {string} log  the log as shown (the stored log, or the live output so far)
 * @property {boolean} mergePending  the log came from a read while the script ran: the next live
 *   output may repeat its end
 */

/**
 * @typedef {object} Lock  another browser editing a waiting step
 * @property {string} userId
 * @property {number} step
 * @property {number} until  when the lock ends unless refreshed (ms since the epoch)
 * @property {number} typedAt  the latest value typed (ms; 0: none seen, the lock came from a read)
 */

/** A lock lives this long after its holder's latest change. */
const kLockMs = 3000;
/** "… is typing" stays this long after a typed value. */
const kTypingMs = 2000;
/** A lock whose end was not announced is dropped this long after it should have ended. */
const kLockGraceMs = 2000;
/** Typed values are sent at most this often per input. */
const kSendEveryMs = 150;
/** Buttons stay disabled this long after an action unless the server answers sooner. */
const kPendingMs = 15000;

const kZeroTime = "0001-01-01";

/** @param {import("../router.js").PageContext} ctx */
export async function render(ctx) {
  const category = ctx.params.category;
  const taskId = ctx.params.id;
  const { socket, store } = ctx;
  // Sent with every typed value; the unlock message of this browser's lock carries it back.
  const rememberId = randomId();

  /** @type {import("../grouptasks.js").GroupTask | null} */
  let task = null;
  /** @type {GroupDef | null} */
  let group = null;
  /** @type {Map<string, Row>} step rows by id */
  const rows = new Map();
  /** @type {Map<string, Lock>} other browsers' locks on this task, by their rememberId */
  const locks = new Map();
  /** @type {Map<string, unknown>} the values typed in waiting steps, by "step/parameterName" */
  const values = new Map();
  /** When this browser last typed into a step (ms), by step number: its own lock is alive then. */
  const ownTypedAt = new Map();
  let loaded = false;
  let generation = 0;
  /** @type {Promise<void> | null} */
  let latestLoad = null;
  let failed = false;
  /** @type {Map<Row, string>} live output replayed after a read, joined to the read's log at once */
  const replayedOutput = new Map();
  /** @type {{ cmd: number, body: any }[]} messages that came while the page was reading */
  let queued = [];
  let pending = false;
  let pendingTimer = 0;
  let lockTimer = 0;

  ctx.topic(categoryTopic(category));

  const heading = h("h1", null, "Group task");
  const back = h("p", { class: "task-back" }, h("a", { href: link("tasks", category) }, `← ${category}`));
  const loading = h("p", { class: "muted", role: "status" }, "Loading the task…");
  ctx.main.append(back, heading, loading);

  const summary = h("dl", { class: "task-summary" });
  const taskActions = h("div", { class: "row task-actions" });
  const stepList = h("ol", { class: "task-steps" });
  /** @type {Map<number, StepView>} */
  const views = new Map();

  // ---------------------------------------------------------------------------- messages

  /** @type {Map<number, (body: any, replay: boolean) => void>} */
  const appliers = new Map();
  /**
   * Applies message `cmd` to the page; while the page reads, the message waits and is applied
   * (replayed) after the read.
   * @param {number} cmd
   * @param {(body: any, replay: boolean) => void} apply
   */
  const handle = (cmd, apply) => {
    appliers.set(cmd, apply);
    ctx.on(cmd, (body) => {
      if (loaded) apply(body, false);
      else if (!failed) queued.push({ cmd, body });
    });
  };

  handle(Outbound.SentCmdNewGroupTaskStep, (body) => {
    if (body?.GroupTasksId !== taskId || typeof body.Id !== "string") return;
    rows.set(body.Id, { record: { ...body }, log: String(body.Log ?? ""), mergePending: false });
    pending = false;
    update([Number(body.Step)]);
  });

  handle(Outbound.SentCmdUpdateGroupTaskStep, (body, replay) => {
    if (body?.GroupTasksId !== taskId || typeof body.Id !== "string") return;
    const row = rows.get(body.Id);
    if (!row) {
      rows.set(body.Id, { record: { ...body }, log: String(body.Log ?? ""), mergePending: false });
    } else {
      // A run starting again on a reused row: its output starts empty, and the old end time is stale.
      // (Not while replaying: the read the page started from may already hold this run's output.)
      if (!replay && body.Status === Status.Running && !body.Log) {
        row.log = "";
        row.record.EndedAt = "";
        row.mergePending = false;
        replayedOutput.delete(row);
      }
      // The message carries the fields that changed; empty ones leave what the row had.
      for (const [key, value] of Object.entries(body)) {
        if (isSet(value)) /** @type {any} */ (row.record)[key] = value;
      }
      if (body.Log) {
        // The whole output: it follows every live part of it.
        row.log = String(body.Log);
        row.mergePending = false;
        replayedOutput.delete(row);
      }
    }
    pending = false;
    update([Number(body.Step)]);
  });

  handle(Outbound.SentCmdUpdateGroupTask, (body) => {
    if (body?.Id !== taskId) return;
    const before = task?.CurrentTasksStep ?? 0;
    task = body;
    pending = false;
    update([before, Number(body.CurrentTasksStep)]);
  });

  handle(Outbound.SentCmdGroupTaskStepOutput, (body, replay) => {
    if (body?.GroupTaskId !== taskId) return;
    const row = rows.get(String(body.StepId));
    if (!row) return;
    const text = String(body.Output ?? "");
    if (replay && row.mergePending) {
      replayedOutput.set(row, (replayedOutput.get(row) ?? "") + text);
    } else if (row.mergePending) {
      row.log = joinOverlapping(row.log, text);
      row.mergePending = false;
      views.get(row.record.Step)?.showLog(row);
    } else {
      row.log += text;
      views.get(row.record.Step)?.appendLog(row, text);
    }
  });

  handle(Outbound.SentCmdTaskLocked, (body) => {
    if (body?.groupTaskId !== taskId || body.rememberId === rememberId) return;
    const now = Date.now();
    const step = Number(body.step);
    locks.delete(`read/${step}`);
    locks.set(String(body.rememberId), { userId: String(body.lockedByUserId), step, until: now + kLockMs, typedAt: now });
    if (typeof body.parameterName === "string") {
      values.set(`${step}/${body.parameterName}`, body.value);
      views.get(step)?.showValue(body.parameterName, body.value);
    }
    watchLocks();
    views.get(step)?.updateLock();
  });

  handle(Outbound.SentCmdTaskUnlocked, (body) => {
    if (body?.GroupTaskId !== taskId) return;
    const step = Number(body.Step);
    locks.delete(String(body.RememberId));
    locks.delete(`read/${step}`);
    views.get(step)?.updateLock();
  });

  handle(Outbound.SentCmdGroupTasksReloaded, (body) => {
    if (body?.Category !== category || !Array.isArray(body.CategoryGroups) || !task) return;
    group = body.CategoryGroups.find((/** @type {GroupDef} */ g) => g?.id === task?.GroupId) ?? null;
    update();
  });

  // A refused command: the shell says so; the buttons may be used again.
  ctx.on(Outbound.SentCmdErrorNoPermissions, () => answered());

  ctx.cleanup(store.onChange(() => update()));
  ctx.cleanup(() => {
    window.clearTimeout(pendingTimer);
    window.clearInterval(lockTimer);
  });

  // After a reconnect the page reads everything again, keeping what the user is typing.
  ctx.onReconnect(() => void load());
  // Read before the socket was open: what changed before the topic was subscribed is read again.
  if (socket.state !== "open") {
    const stop = socket.onState((state) => {
      if (state !== "open") return;
      stop();
      window.setTimeout(() => {
        if (ctx.alive()) void load();
      }, 0);
    });
    ctx.cleanup(stop);
  }

  // The first read, or the one that replaced it, shows the page before render returns.
  /** @type {Promise<void> | null} */
  let awaited = null;
  for (let next = /** @type {Promise<void> | null} */ (load()); next && next !== awaited; next = latestLoad) {
    awaited = next;
    await next;
  }

  // ---------------------------------------------------------------------------- reading

  /** Reads the task, its steps and its group; a newer read makes an older one's answer count for nothing. */
  function load() {
    const next = read(++generation);
    latestLoad = next;
    return next;
  }

  /** @param {number} mine */
  async function read(mine) {
    loaded = false;
    let answer;
    /** @type {GroupDef[]} */
    let groups = [];
    try {
      const [steps, list] = await Promise.all([
        ctx.api("GET", `/v1/grouptasks/${segment(category)}/steps/${segment(taskId)}`),
        ctx.api("GET", `/v1/grouptasks/${segment(category)}`).catch(() => null),
      ]);
      answer = steps;
      groups = Array.isArray(list?.CategoryGroup?.groups) ? list.CategoryGroup.groups : [];
    } catch (error) {
      if (!ctx.alive() || mine !== generation) return;
      queued = [];
      showFailure(error instanceof ApiError && (error.status === 401 || error.status === 404)
        ? "This task does not exist in this category, or you may not see it."
        : "The task could not be loaded. Check the connection and try again.");
      return;
    }
    if (!ctx.alive() || mine !== generation) return;
    const found = answer?.GroupTask;
    if (!found || found.Id !== taskId) {
      showFailure("This task does not exist in this category, or you may not see it.");
      return;
    }
    task = found;
    group = groups.find((g) => g?.id === found.GroupId) ?? null;
    rows.clear();
    for (const key of [...locks.keys()]) if (key.startsWith("read/")) locks.delete(key);
    for (const record of Array.isArray(answer.GroupTaskSteps) ? answer.GroupTaskSteps : []) {
      rows.set(record.Id, { record, log: String(record.Log ?? ""), mergePending: record.Status === Status.Running });
      if (record.Status === Status.InputRequired) {
        for (const input of parseList(record.Inputs)) {
          if (typeof input?.parameterName === "string") values.set(`${record.Step}/${input.parameterName}`, input.value);
        }
        if (record.LockedByUserId && record.LockedByUserId !== store.me.UserId) {
          const now = Date.now();
          locks.set(`read/${record.Step}`, { userId: record.LockedByUserId, step: record.Step, until: now + kLockMs, typedAt: 0 });
        }
      }
    }
    loaded = true;
    if (failed) {
      ctx.refresh();
      return;
    }
    loading.remove();
    if (!summary.isConnected) {
      ctx.main.append(h("section", { class: "card task-card", "aria-label": "About this task" }, summary, taskActions),
        h("h2", null, "Steps"), stepList);
    }
    // Messages that came during the read, in order: each was sent either before the read (the read
    // already shows its effect, so applying it again changes nothing lasting) or after it.
    const backlog = queued;
    queued = [];
    for (const { cmd, body } of backlog) appliers.get(cmd)?.(body, true);
    // Live output that came during the read may repeat the end of the log the read gave.
    for (const [row, text] of replayedOutput) row.log = joinOverlapping(row.log, text);
    replayedOutput.clear();
    update();
    watchLocks();
  }

  /** @param {string} text */
  function showFailure(text) {
    failed = true;
    replace(heading, "Group task");
    loading.remove();
    ctx.main.append(h("p", { class: "error", role: "alert" }, text),
      button("Try again", () => ctx.refresh()));
  }

  // ---------------------------------------------------------------------------- showing

  /**
   * Shows the task and the steps `only` (all when not given; steps met for the first time always).
   * @param {number[]} [only]
   */
  function update(only) {
    const t = task;
    if (!loaded || !t) return;
    replace(heading, t.GroupName || group?.name || "Group task");
    updateSummary(t);
    keepFocus(taskActions, () => replace(taskActions, cancelButton(t)));
    const count = Math.max(group?.tasks?.length ?? 0, t.NumberOfSteps || 0,
      ...[...rows.values()].map((row) => row.record.Step));
    for (let step = 1; step <= count; step += 1) {
      let view = views.get(step);
      if (!view) {
        view = stepView(step);
        views.set(step, view);
        stepList.append(view.element);
      } else if (only && !only.includes(step)) {
        continue;
      }
      view.update();
    }
  }

  /** @param {import("../grouptasks.js").GroupTask} t */
  function updateSummary(t) {
    /** @type {[string, import("../dom.js").Child | import("../dom.js").Child[]][]} */
    const entries = [
      ["Status", statusBadge(t.Status)],
      ["Started by", store.username(t.CreatorUserId)],
      ["Started", timeElement(t.StartedAt)],
      ["Ended", timeElement(t.EndedAt)],
      ["Step", `${t.CurrentTasksStep} of ${Math.max(t.NumberOfSteps, group?.tasks?.length ?? 0)}`],
    ];
    if (t.Description) entries.push(["Description", t.Description]);
    const names = new Map((group?.globalInputs ?? []).map((input) => [input.parameterName, input.displayName || input.parameterName]));
    for (const input of parseList(t.GlobalInputs)) {
      if (typeof input?.parameterName !== "string") continue;
      entries.push([names.get(input.parameterName) ?? input.parameterName, displayValue(input.value)]);
    }
    replace(summary, entries.map(([term, detail]) => h("div", null, h("dt", null, term), h("dd", null, detail))));
  }

  /** @param {import("../grouptasks.js").GroupTask} t */
  function cancelButton(t) {
    const cancelable = [Status.Running, Status.Failed, Status.InputRequired, Status.Paused].includes(t.Status);
    if (!cancelable || !store.canCategory(category, "new_task")) return null;
    return button("Cancel task", () => confirmCancel(), { kind: "danger", disabled: pending });
  }

  function confirmCancel() {
    const dialogElement = modal("Cancel this task?", [
      h("p", null, "A running step is stopped, and the task ends with the status Canceled. This cannot be undone."),
      h("div", { class: "dialog-actions" },
        button("Keep the task", () => dialogElement.close()),
        button("Cancel task", () => {
          dialogElement.close();
          send(Inbound.ReceivedCmdCancelGroupTask, { category, groupTaskId: taskId });
        }, { kind: "danger" })),
    ]);
  }

  /**
   * The rows of a step, oldest first.
   * @param {number} step
   */
  function rowsOf(step) {
    return [...rows.values()].filter((row) => row.record.Step === step)
      .sort((a, b) => timeValue(a.record.StartedAt) - timeValue(b.record.StartedAt));
  }

  /** @typedef {ReturnType<typeof stepView>} StepView */

  /** @param {number} step */
  function stepView(step) {
    const titleId = uniqueId("step-title");
    const title = h("h3", { id: titleId, tabindex: "-1" });
    const badge = h("span", { class: "step-status" });
    const meta = h("dl", { class: "step-meta" });
    const typing = h("p", { class: "step-typing", role: "status", "aria-live": "polite" });
    const lockNote = h("p", { class: "step-lock muted" });
    const formSlot = h("div");
    const actions = h("div", { class: "row step-actions" });
    const logHeading = h("h4", null, "Log");
    const logElement = h("pre", { class: "log", tabindex: "0", "aria-label": `Log of step ${step}` });
    const errorSlot = h("div");
    const filesSlot = h("div");
    const earlier = h("div");
    const element = h("li", { class: "card task-step", "aria-labelledby": titleId },
      h("div", { class: "row row-between step-head" }, title, badge),
      meta, typing, lockNote, formSlot, actions, logHeading, logElement, errorSlot, filesSlot, earlier);

    /** @type {{ rowId: string, form: HTMLFormElement, controls: Map<string, HTMLInputElement | HTMLSelectElement | HTMLTextAreaElement>, submit: HTMLButtonElement } | null} */
    let inputs = null;
    /** @type {Row | null} the row whose log is shown */
    let shown = null;
    /** The log text shown (the page never reads it back from the element: logs may be long). */
    let shownLog = "";

    function definition() {
      return group?.tasks?.[step - 1] ?? null;
    }

    function current() {
      const list = rowsOf(step);
      return list[list.length - 1] ?? null;
    }

    function update() {
      const def = definition();
      replace(title, `Step ${step}: ${def?.name || "(no name)"}`);
      const row = current();
      replace(badge, row ? statusBadge(row.record.Status) : h("span", { class: "muted" }, "Not started"));
      element.classList.toggle("task-step-current", task?.CurrentTasksStep === step);
      if (!row) {
        replace(meta);
        logHeading.hidden = logElement.hidden = true;
        replace(errorSlot);
        replace(filesSlot);
        replace(earlier);
        setForm(null);
        keepFocus(actions, () => replace(actions));
        updateLock();
        return;
      }
      const r = row.record;
      replace(meta,
        h("div", null, h("dt", null, "Started by"), h("dd", null, store.username(r.CreatorUserId))),
        h("div", null, h("dt", null, "Started"), h("dd", null, timeElement(r.StartedAt))),
        h("div", null, h("dt", null, "Ended"), h("dd", null, timeElement(r.EndedAt))));
      const waiting = r.Status === Status.InputRequired && task?.CurrentTasksStep === step &&
        (def?.parameters?.length ?? 0) > 0;
      setForm(waiting ? row : null);
      keepFocus(actions, () => replace(actions, stepActions(row, def)));
      const hasLog = row.log !== "" || r.Status === Status.Running;
      logHeading.hidden = logElement.hidden = !hasLog;
      if (shown !== row || shownLog !== row.log) showLog(row);
      replace(errorSlot, r.ErrorLog ? [h("h4", null, "Error log"), h("pre", { class: "log log-error", tabindex: "0", "aria-label": `Error log of step ${step}` }, r.ErrorLog)] : null);
      const files = parseList(r.Files).filter((file) => typeof file?.SystemFileName === "string" && file.SystemFileName);
      replace(filesSlot, files.length === 0 ? null : [
        h("h4", null, "Files"),
        h("ul", { class: "step-files" }, files.map((file) => {
          const name = String(file.OriginalFileName || file.SystemFileName);
          return h("li", null, h("a", {
            href: `/grouptasks/${segment(taskId)}/${segment(file.SystemFileName)}`,
            download: name,
          }, name));
        })),
      ]);
      const older = rowsOf(step).slice(0, -1);
      replace(earlier, older.length === 0 ? null : h("details", { class: "step-earlier" },
        h("summary", null, older.length === 1 ? "1 earlier run" : `${older.length} earlier runs`),
        older.map((o) => h("div", { class: "step-earlier-run" },
          h("p", null, statusBadge(o.record.Status), " ", timeElement(o.record.StartedAt), " – ",
            timeElement(o.record.EndedAt), " · ", store.username(o.record.CreatorUserId)),
          o.log ? h("pre", { class: "log" }, o.log) : null))));
      updateLock();
    }

    /** @param {Row} row */
    function showLog(row) {
      if (row !== current()) return;
      shown = row;
      shownLog = row.log;
      const follow = isScrolledDown(logElement);
      logElement.textContent = row.log;
      logHeading.hidden = logElement.hidden = row.log === "" && row.record.Status !== Status.Running;
      if (follow) logElement.scrollTop = logElement.scrollHeight;
    }

    /**
     * @param {Row} row
     * @param {string} text
     */
    function appendLog(row, text) {
      if (shown !== row) {
        showLog(row);
        return;
      }
      const follow = isScrolledDown(logElement);
      logElement.append(text);
      shownLog = row.log;
      logHeading.hidden = logElement.hidden = false;
      if (follow) logElement.scrollTop = logElement.scrollHeight;
    }

    /**
     * Shows the input form of a waiting row, keeping the form (and what is typed) while the same row waits.
     * @param {Row | null} row
     */
    function setForm(row) {
      if (!row) {
        if (!inputs) return;
        // The focus stays in the step when its form goes (the step was continued, here or elsewhere).
        const hadFocus = formSlot.contains(document.activeElement);
        replace(formSlot);
        inputs = null;
        if (hadFocus) title.focus({ preventScroll: true });
        return;
      }
      if (inputs && inputs.rowId === row.record.Id) return;
      const def = definition();
      /** @type {Map<string, HTMLInputElement | HTMLSelectElement | HTMLTextAreaElement>} */
      const controls = new Map();
      const submit = h("button", { type: "submit", class: "btn btn-primary" }, "Continue");
      const form = h("form", { class: "step-form", "aria-label": `Inputs of step ${step}`, novalidate: true,
        onsubmit: (/** @type {Event} */ event) => {
          event.preventDefault();
          continueStep(row, controls);
        } },
      (def?.parameters ?? []).map((parameter) => {
        const control = inputControl(parameter);
        controls.set(parameter.parameterName, control);
        const known = values.get(`${step}/${parameter.parameterName}`);
        if (known !== undefined) setControlValue(control, known);
        const typed = () => {
          ownTypedAt.set(step, Date.now());
          values.set(`${step}/${parameter.parameterName}`, controlValue(control));
          sendTyped(row, parameter.parameterName, control);
        };
        control.addEventListener("input", typed);
        if (control instanceof HTMLSelectElement || (control instanceof HTMLInputElement && control.type === "checkbox")) {
          control.addEventListener("change", typed);
        }
        return field(parameter.displayName || parameter.parameterName, control);
      }),
      h("div", { class: "row" }, submit));
      replace(formSlot, form);
      inputs = { rowId: row.record.Id, form, controls, submit };
      updateLock();
    }

    /**
     * A value another browser typed.
     * @param {string} parameterName
     * @param {unknown} value
     */
    function showValue(parameterName, value) {
      const control = inputs?.controls.get(parameterName);
      if (!control) return;
      // Someone typing here right now keeps their own text.
      if (document.activeElement === control && ownLockAlive(step)) return;
      setControlValue(control, value);
    }

    /** Who else is editing this step, and whether this browser's form is held by their lock. */
    function updateLock() {
      const now = Date.now();
      const held = [...locks.values()].filter((lock) => lock.step === step && now <= lock.until + kLockGraceMs);
      const typists = unique(held.filter((lock) => now - lock.typedAt < kTypingMs).map((lock) => store.username(lock.userId)));
      const typingText = typists.length === 0 ? "" : `${typists.join(", ")} ${typists.length === 1 ? "is" : "are"} typing…`;
      if (typing.textContent !== typingText) typing.textContent = typingText;
      if (held.length === 0) {
        replace(lockNote);
      } else {
        const latest = Math.max(...held.map((lock) => lock.until));
        replace(lockNote, `Locked by ${unique(held.map((lock) => store.username(lock.userId))).join(", ")} until `,
          timeElement(new Date(Math.max(latest, now)).toISOString()), ".");
      }
      if (!inputs) return;
      const blocked = held.length > 0 && !ownLockAlive(step);
      inputs.form.classList.toggle("step-form-locked", blocked);
      for (const control of inputs.controls.values()) {
        if (control instanceof HTMLInputElement && control.type !== "checkbox") control.readOnly = blocked;
        else if (control instanceof HTMLTextAreaElement) control.readOnly = blocked;
        else control.disabled = blocked;
      }
      inputs.submit.disabled = blocked || pending;
    }

    return { element, update, showLog, appendLog, showValue, updateLock };
  }

  /**
   * The buttons for a step's current row.
   * @param {Row} row
   * @param {StepDef | null} def
   */
  function stepActions(row, def) {
    const r = row.record;
    if (!task || task.CurrentTasksStep !== r.Step || rowsOf(r.Step).at(-1) !== row) return [];
    const base = { groupTaskId: taskId, category, groupId: task.GroupId, step: r.Step, taskStepId: r.Id };
    const options = { disabled: pending };
    if (r.Status === Status.Failed && task.Status === Status.Failed && store.canCategory(category, "view")) {
      return [button("Try again", () => send(Inbound.ReceivedCmdTaskFailedTryAgainRunTaskStep, base), options)];
    }
    if ((r.Status === Status.Paused || r.Status === Status.UndoEnded) && task.Status === r.Status &&
        store.canCategory(category, "reload_group_config")) {
      /** @param {number} action */
      const act = (action) => () => send(Inbound.ReceivedCmdHandleUserActionTaskStep, { ...base, action });
      return [
        button("Continue", act(UserAction.Resume), { ...options, kind: "primary" }),
        r.Status === Status.Paused && def?.undoPossible ? button("Undo", act(UserAction.Undo), options) : null,
        def?.repeatPossible ? button("Repeat", act(UserAction.Repeat), options) : null,
      ];
    }
    return [];
  }

  // ---------------------------------------------------------------------------- sending

  /**
   * Sends a command; the buttons wait for the server's answer (a change of the task, or a refusal).
   * @param {number} cmd
   * @param {unknown} body
   */
  function send(cmd, body) {
    if (!socket.send(cmd, body)) {
      toast("Not connected: nothing was sent. Try again when the connection is back.", "error");
      return false;
    }
    pending = true;
    window.clearTimeout(pendingTimer);
    pendingTimer = window.setTimeout(answered, kPendingMs);
    update([task?.CurrentTasksStep ?? 0]);
    return true;
  }

  /** No answer is awaited any more (a refusal came, or the wait is over): the buttons work again. */
  function answered() {
    if (!pending) return;
    pending = false;
    update([task?.CurrentTasksStep ?? 0]);
  }

  /**
   * Command 3 with the form's values, in the order of the step's parameters.
   * @param {Row} row
   * @param {Map<string, HTMLInputElement | HTMLSelectElement | HTMLTextAreaElement>} controls
   */
  function continueStep(row, controls) {
    if (!task || pending) return;
    const taskInputs = [...controls].map(([parameterName, control]) => ({ parameterName, value: controlValue(control) }));
    send(Inbound.ReceivedCmdTaskContinueTaskStep, {
      groupTaskId: taskId, category, groupId: task.GroupId, step: row.record.Step, taskStepId: row.record.Id, taskInputs,
    });
  }

  /** @type {Map<string, { last: number, timer: number }>} */
  const throttles = new Map();

  /**
   * Command 5 for a typed value: it takes (or keeps) this user's lock on the step and shows the value
   * to the other browsers. At most one per input every kSendEveryMs; the latest value is always sent.
   * @param {Row} row
   * @param {string} parameterName
   * @param {HTMLInputElement | HTMLSelectElement | HTMLTextAreaElement} control
   */
  function sendTyped(row, parameterName, control) {
    const key = `${row.record.Step}/${parameterName}`;
    const entry = throttles.get(key) ?? { last: 0, timer: 0 };
    throttles.set(key, entry);
    const now = Date.now();
    const sendNow = () => {
      entry.last = Date.now();
      entry.timer = 0;
      if (!ctx.alive()) return;
      socket.send(Inbound.ReceivedCmdTaskLocking, {
        lockedByUserId: store.me.UserId, groupTaskId: taskId, step: row.record.Step, rememberId, category,
        parameterName, value: controlValue(control),
      });
    };
    if (entry.timer) return;
    if (now - entry.last >= kSendEveryMs) sendNow();
    else entry.timer = window.setTimeout(sendNow, kSendEveryMs - (now - entry.last));
  }
  ctx.cleanup(() => {
    for (const entry of throttles.values()) window.clearTimeout(entry.timer);
  });

  /** @param {number} step */
  function ownLockAlive(step) {
    return Date.now() - (ownTypedAt.get(step) ?? 0) <= kLockMs;
  }

  /** While any lock is known, twice a second: typing notes fade, ended locks go, forms open again. */
  function watchLocks() {
    if (lockTimer || locks.size === 0) return;
    lockTimer = window.setInterval(() => {
      const now = Date.now();
      for (const [key, lock] of locks) if (now > lock.until + kLockGraceMs) locks.delete(key);
      for (const view of views.values()) view.updateLock();
      if (locks.size === 0) {
        window.clearInterval(lockTimer);
        lockTimer = 0;
      }
    }, 500);
  }
}

// ------------------------------------------------------------------------------ helpers

/**
 * The control for a step parameter, by its type ("text" when the type says nothing known).
 * @param {ParameterDef} parameter
 * @returns {HTMLInputElement | HTMLSelectElement | HTMLTextAreaElement}
 */
function inputControl(parameter) {
  const type = String(parameter.type ?? "").toLowerCase();
  const name = parameter.parameterName;
  if (Array.isArray(parameter.options) && parameter.options.length > 0) {
    return h("select", { name }, h("option", { value: "" }, "—"),
      parameter.options.map((option) => {
        const [value, label] = optionPair(option);
        return h("option", { value }, label);
      }));
  }
  if (type === "textarea" || type === "multiline") return h("textarea", { name, rows: "3" });
  if (type === "checkbox" || type === "boolean" || type === "bool") return h("input", { type: "checkbox", name });
  /** @type {Record<string, string>} */
  const inputTypes = { number: "number", int: "number", integer: "number", float: "number", date: "date", email: "email" };
  return h("input", { type: inputTypes[type] ?? "text", name, autocomplete: "off" });
}

/**
 * An option of a select parameter: a plain value, or an object with a value and a label.
 * @param {unknown} option
 * @returns {[string, string]}
 */
function optionPair(option) {
  if (option && typeof option === "object") {
    const o = /** @type {Record<string, unknown>} */ (option);
    const value = String(o.value ?? o.key ?? o.id ?? "");
    return [value, String(o.label ?? o.name ?? o.displayName ?? value)];
  }
  return [String(option), String(option)];
}

/** @param {HTMLInputElement | HTMLSelectElement | HTMLTextAreaElement} control */
function controlValue(control) {
  if (control instanceof HTMLInputElement && control.type === "checkbox") return control.checked;
  if (control instanceof HTMLInputElement && control.type === "number" && control.value !== "") {
    const number = Number(control.value);
    return Number.isFinite(number) ? number : control.value;
  }
  return control.value;
}

/**
 * @param {HTMLInputElement | HTMLSelectElement | HTMLTextAreaElement} control
 * @param {unknown} value
 */
function setControlValue(control, value) {
  if (control instanceof HTMLInputElement && control.type === "checkbox") {
    control.checked = value === true || value === "true";
    return;
  }
  const text = displayValue(value);
  if (control.value !== text) control.value = text;
}

/**
 * A JSON value as text for the page.
 * @param {unknown} value
 */
function displayValue(value) {
  if (value === null || value === undefined) return "";
  if (typeof value === "string") return value;
  if (typeof value === "number" || typeof value === "boolean") return String(value);
  return JSON.stringify(value);
}

/**
 * A field that holds JSON text of a list (Inputs, Files, GlobalInputs), parsed; [] for anything else
 * (empty, " " after an undo, not JSON).
 * @param {unknown} text
 * @returns {any[]}
 */
function parseList(text) {
  if (typeof text !== "string" || text.trim() === "") return [];
  try {
    const value = JSON.parse(text);
    return Array.isArray(value) ? value : [];
  } catch {
    return [];
  }
}

/**
 * Whether a field of a step message carries a value (the server leaves unchanged fields empty or zero).
 * @param {unknown} value
 */
function isSet(value) {
  if (value === null || value === undefined || value === "" || value === 0 || value === false) return false;
  return !(typeof value === "string" && value.startsWith(kZeroTime));
}

/** @param {unknown} text */
function timeValue(text) {
  const time = typeof text === "string" ? Date.parse(text) : NaN;
  return Number.isNaN(time) ? 0 : time;
}

/**
 * `base` followed by `addition` without the longest beginning of `addition` that `base` already ends
 * with: live output that repeats the end of a log read while the script ran is shown once.
 * @param {string} base
 * @param {string} addition
 */
export function joinOverlapping(base, addition) {
  const tail = base.slice(-addition.length);
  // Prefix function of addition + separator + tail: its last value is the overlap's length.
  const text = `${addition}\u0000${tail}`;
  const prefix = new Array(text.length).fill(0);
  for (let i = 1; i < text.length; i += 1) {
    let k = prefix[i - 1];
    while (k > 0 && text[i] !== text[k]) k = prefix[k - 1];
    if (text[i] === text[k]) k += 1;
    prefix[i] = k;
  }
  const overlap = text.length > 0 ? prefix[text.length - 1] : 0;
  return base + addition.slice(overlap);
}

/** @param {HTMLElement} element */
function isScrolledDown(element) {
  return element.scrollHeight - element.scrollTop - element.clientHeight < 24;
}

/**
 * Rebuilds a container's content and gives the focus back to the button of the same text if the focus
 * was in the container.
 * @param {HTMLElement} container
 * @param {() => void} rebuild
 */
function keepFocus(container, rebuild) {
  const active = document.activeElement;
  const label = active instanceof HTMLElement && container.contains(active) ? active.textContent : null;
  rebuild();
  if (label === null) return;
  const again = [...container.querySelectorAll("button")].find((b) => b.textContent === label && !b.disabled);
  (again ?? container.closest("main"))?.focus({ preventScroll: true });
}

/** @param {string[]} list */
function unique(list) {
  return [...new Set(list)];
}
