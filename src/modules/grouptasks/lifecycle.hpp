#pragma once
// Group task lifecycle and step execution: status codes, user actions on a step, start types of a
// step run, starting a group task, running its steps as python3 child processes, and the two update
// operations through which every change of a group task or step row reaches the category's topic.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "modules/database/records.hpp"
#include "modules/grouptasks/runtime.hpp"
#include "modules/structs/groups.hpp"

namespace grouptasks {

// Status codes shared by group tasks and steps (stored as unsigned 8-bit numbers).
inline constexpr std::uint8_t GroupTasksStatusFinished = 1;
inline constexpr std::uint8_t GroupTasksStatusRunning = 2;
inline constexpr std::uint8_t GroupTasksStatusCanceled = 3;
inline constexpr std::uint8_t GroupTasksStatusFailed = 4;
inline constexpr std::uint8_t GroupTasksStatusInputRequired = 5;
inline constexpr std::uint8_t GroupTasksStatusPaused = 6;
inline constexpr std::uint8_t GroupTasksStatusUndoEnded = 7;

// User actions on a step (ReceivedCmdHandleUserActionTaskStep).
inline constexpr std::uint8_t UserActionTaskStepResume = 0;
inline constexpr std::uint8_t UserActionTaskStepUndo = 1;
inline constexpr std::uint8_t UserActionTaskStepRepeat = 2;

// Start types of a step run.
inline constexpr std::uint8_t RunGroupTaskStartTypeNormal = 0;    // a new step row is created
inline constexpr std::uint8_t RunGroupTaskStartTypeTryAgain = 1;  // the existing step row is reused
inline constexpr std::uint8_t RunGroupTaskStartTypeUndo = 2;      // reused, and the script is told to undo

struct RunGroupTaskArgs {
  std::string CreatorUserId;
  std::uint8_t StartType = RunGroupTaskStartTypeNormal;
  std::string GroupTaskId;
  std::string Category;
  std::string GroupId;
  std::uint8_t Step = 0;
  std::string TaskStepId;
  std::string GlobalInputs;  // JSON text
  std::string TaskInputs;    // JSON text; empty: no inputs
};

// Every operation below that runs steps or sends messages takes the Runtime it works with; the runs
// it starts on threads of their own keep using it, so it must live as long as the process.

// Stores the group task (new id, status running, step 1, started now), sends SentCmdNewGroupTaskStarted with the
// record and the category's page count, and starts step 1 on a thread of its own. Fails (kind Database,
// after a console error) when the row cannot be stored: nothing is sent or started then. Any thread.
base::Result<> StartGroupTask(Runtime& rt, const std::string& userId, database::GroupTasks groupTask);

// Command 18 (resume / undo / repeat on a step). The ids of the body are checked against the stored
// rows and the category cache first; a forged or stale body is refused with a console line.
void HandleUserActionTaskStep(Runtime& rt, const std::string& userId, const nlohmann::json& body);

// Runs the step of `args` and goes on with the following steps until the task pauses, waits for input,
// fails or ends. Each script waits for a slot of rt.scripts, its step row and task showing running
// meanwhile; the script and what follows it run on threads of the slots. Blocks until the run has
// ended: StartRunGroupTask is the form the server uses. A second run of the same group task while one
// is under way is refused with a console line.
void RunGroupTask(Runtime& rt, RunGroupTaskArgs args);

// RunGroupTask without waiting: the part before the first script runs on a new detached thread, and
// the call returns at once.
void StartRunGroupTask(Runtime& rt, RunGroupTaskArgs args);

// Checks that the client-given ids name real rows before a run is started: the group task exists with
// that category and group id, the group is loaded, the step lies within its tasks and (when
// `taskStepId` is not empty) the step row belongs to that group task. Fails with the refusal reason as
// message (kind NotFound or InvalidInput; Database when a row cannot be read). Logs nothing.
base::Result<> CheckRunTarget(Runtime& rt, const std::string& groupTaskId, const std::string& category,
                              const std::string& groupId, std::uint8_t step, const std::string& taskStepId);

// Checks that the stored group task `groupTaskId` belongs to `category`, as CheckRunTarget does: fails
// with the refusal reason (NotFound, InvalidInput; Database when the row cannot be read). Logs nothing.
base::Result<> CheckTaskCategory(Runtime& rt, const std::string& groupTaskId, const std::string& category);

// Writes the non-zero fields of `changes` into the group task's row, reads it back and sends SentCmdUpdateGroupTask
// with the stored row (what clients see is what is stored, also when the write failed). Returns the
// stored row; fails, with a console error, when the write failed or the row could not be read back
// (then nothing is sent).
base::Result<database::GroupTasks> updateGroupTask(Runtime& rt, const std::string& groupTaskId,
                                                   const std::string& category, const database::GroupTasks& changes);

// Writes the non-zero fields of the step row and sends SentCmdUpdateGroupTaskStep with the record as given. When the
// write fails it writes a console error and sends nothing: clients are never told of a step state
// that is not stored.
base::Result<> updateGroupTaskSteps(Runtime& rt, const std::string& category,
                                    const database::GroupTaskSteps& groupTaskStep);

// How the status of a finished task is written: once (the hub thread and the handlers never wait), or as
// a run writes its steps' outcomes, again while the database cannot be reached (RetryWhileUnreachable).
enum class TaskWrite { kOnce, kUntilStored };

// Status finished with EndedAt now (SentCmdUpdateGroupTask), running folder removed, log line (only when the
// status was stored).
void groupTaskFinished(Runtime& rt, const std::string& groupTaskId, const std::string& category,
                       TaskWrite write = TaskWrite::kOnce);

// ---- Stopping runs ------------------------------------------------------------------------------

// Orderly shutdown: no script starts from now on; every running step script gets SIGTERM to its process
// group (SIGKILL kStopGrace later), and each such step and its task are stored failed with the output
// so far and the line "[step interrupted: the server stopped]", with the usual update messages.
// Returns when all are stored, or after 6 s at most. Any thread; called once.
void StopAllRuns(Runtime& rt);

// Start-up, before listening: kills what is left of the process groups recorded in the running
// folders, then marks every step and group task row still in status running as failed, the step's Log
// ending with "[step interrupted: the server stopped]", and logs "Marked %d interrupted steps as
// failed". A database failure is logged and leaves the rows as they are.
void RecoverInterruptedRuns(Runtime& rt);

enum class CancelOutcome {
  Canceled,      // the task is canceled, or its running script is being stopped for the cancel
  NotFound,      // no group task of that id in that category
  AlreadyEnded,  // finished, undo ended or canceled before
  Failed,        // the database failed; a console error says so
};

// Cancels group task `groupTaskId` of `category` for user `userId`: a running script is stopped and
// its step and task are stored canceled once it has ended; a task waiting for input, paused or failed
// has its current step and itself stored canceled at once, its step locks and live inputs released.
// Logs the info line of an ignored cancel and ships "User %s canceled group task %s". Any thread.
CancelOutcome CancelGroupTask(Runtime& rt, const std::string& userId, const std::string& category,
                              const std::string& groupTaskId);

// A copy of the category's first group with that id; an empty group (no tasks, empty Id) if none.
structs::Group GetCategoryGroupTaskByCategoryAndGroupId(const cache::CategoryGroups& categories,
                                                        const std::string& category, const std::string& groupId);

// The arguments after "python3" for a step run.
std::vector<std::string> ScriptArguments(const std::string& scriptPath, const std::string& taskInputs,
                                         std::uint8_t startType);

}  // namespace grouptasks
