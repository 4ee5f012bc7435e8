// Shared by the group-task pages: status codes and words, and the records as the server sends them.

import { h } from "./dom.js";

/** Status codes of group tasks and of their steps. */
export const Status = Object.freeze({
  Finished: 1,
  Running: 2,
  Canceled: 3,
  Failed: 4,
  InputRequired: 5,
  Paused: 6,
  UndoEnded: 7,
});

/** @type {Record<number, string>} */
const kStatusWords = {
  [Status.Finished]: "Finished",
  [Status.Running]: "Running",
  [Status.Canceled]: "Canceled",
  [Status.Failed]: "Failed",
  [Status.InputRequired]: "Input required",
  [Status.Paused]: "Paused",
  [Status.UndoEnded]: "Undo ended",
};

/** User actions on a step (command 18's "action"). */
export const UserAction = Object.freeze({ Resume: 0, Undo: 1, Repeat: 2 });

/**
 * The word shown for a status code.
 * @param {number} status
 */
export function statusWord(status) {
  return kStatusWords[status] ?? `Status ${status}`;
}

/**
 * A status badge: the word, styled by status.
 * @param {number} status
 */
export function statusBadge(status) {
  const word = statusWord(status);
  return h("span", { class: `status status-${word.toLowerCase().replace(/\s+/g, "-")}` }, word);
}

/**
 * @typedef {object} GroupTask  a started group task (a GroupTasks record)
 * @property {string} Id
 * @property {string} CreatorUserId
 * @property {string} Category
 * @property {string} GroupId
 * @property {string} GroupName
 * @property {string} Description
 * @property {number} CurrentTasksStep
 * @property {number} NumberOfSteps
 * @property {number} Status
 * @property {string} GlobalInputs  JSON text
 * @property {string} StartedAt
 * @property {string} EndedAt
 * @property {string} RememberId
 */

/**
 * @typedef {object} GroupTaskStep  one run of a step (a GroupTaskSteps record)
 * @property {string} Id
 * @property {string} GroupTasksId
 * @property {string} CreatorUserId
 * @property {number} Step
 * @property {number} Status
 * @property {string} Inputs  JSON text
 * @property {string} Log
 * @property {string} ErrorLog
 * @property {string} StartedAt
 * @property {string} EndedAt
 */

/**
 * The topic of a category's pages.
 * @param {string} category
 */
export function categoryTopic(category) {
  return `/group-tasks/${category}`;
}

/**
 * @typedef {object} GlobalInputDefinition  an input asked once when a task is started
 * @property {string} parameterName
 * @property {string} type
 * @property {string} displayName
 * @property {unknown} options
 */

/**
 * @typedef {object} StepParameter  an input of a step
 * @property {string} parameterName
 * @property {string} type
 * @property {string} displayName
 * @property {boolean} global
 * @property {unknown} options
 */

/**
 * @typedef {object} StepDefinition  one step of a group definition
 * @property {string} name
 * @property {string} onFinish  "pause" stops the task after the step
 * @property {boolean} undoPossible
 * @property {boolean} repeatPossible
 * @property {string} scriptPath
 * @property {StepParameter[] | null} parameters
 */

/**
 * @typedef {object} GroupDefinition  a group as the server sends it (lists it did not get are null)
 * @property {string} category
 * @property {string} id
 * @property {string} name
 * @property {GlobalInputDefinition[] | null} globalInputs
 * @property {StepDefinition[] | null} tasks
 */

/**
 * @typedef {object} CategoryGroup  the loaded groups of a category ("category" empty when none is)
 * @property {string} category
 * @property {GroupDefinition[] | null} groups
 */

/**
 * A random identifier (UUID version 4 layout) for `rememberId`: it ties a command to the message that
 * answers it. Built from `crypto.getRandomValues`, which, unlike `crypto.randomUUID`, also exists on
 * pages served over plain HTTP from another host than localhost.
 */
export function randomId() {
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  bytes[6] = (bytes[6] & 0x0f) | 0x40;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  const hex = [...bytes].map((byte) => byte.toString(16).padStart(2, "0")).join("");
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}
