// Starting and ending group tasks, user actions on a step, the two update operations, and the checks
// that client-given ids name real rows before any run touches the disk.
#include "modules/grouptasks/lifecycle.hpp"

#include <chrono>
#include <cmath>
#include <fstream>
#include <filesystem>
#include <optional>
#include <system_error>
#include <thread>

#include "modules/cache/categorygroup.hpp"
#include "modules/config/config.hpp"
#include "modules/database/database.hpp"
#include "modules/grouptasks/http.hpp"
#include "modules/grouptasks/runcontrol.hpp"
#include "modules/grouptasks/runguard.hpp"
#include "modules/grouptasks/retry.hpp"
#include "modules/logger/logger.hpp"
#include "modules/utils/constants.hpp"
#include "base/protocol.hpp"
#include "modules/utils/utils.hpp"

namespace grouptasks {
namespace {

std::string topicOf(const std::string& category) { return "/group-tasks/" + category; }

constexpr const char* kNoTask = "no group task with that id";
constexpr const char* kOtherCategory = "the group task belongs to another category";

std::optional<std::string> bodyString(const nlohmann::json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::int64_t> bodyInteger(const nlohmann::json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_number()) return std::nullopt;
  const double d = it->get<double>();
  // Converting a double outside the int64 range is undefined in C++, so the bound of 9.0e18 stays
  // under the maximum of about 9.22e18. NaN and infinity cannot be converted either.
  if (!std::isfinite(d) || std::fabs(d) > 9.0e18) return std::nullopt;
  return static_cast<std::int64_t>(d);  // drops the fraction
}

const char* actionName(std::int64_t action) {
  switch (action) {
    case UserActionTaskStepResume:
      return "resume";
    case UserActionTaskStepUndo:
      return "undo";
    case UserActionTaskStepRepeat:
      return "repeat";
    default:
      return "";
  }
}

}  // namespace

// Returns a copy of the first group with that id. No match gives a default Group whose Id is
// empty, and CheckRunTarget tests exactly that to tell an unloaded group from a loaded one.
structs::Group GetCategoryGroupTaskByCategoryAndGroupId(const cache::CategoryGroups& categories,
                                                        const std::string& category, const std::string& groupId) {
  const structs::CategoryGroup entry = categories.GetCategoryGroupByCategory(category);
  for (const auto& group : entry.Groups) {
    if (group.Id == groupId) return group;
  }
  return structs::Group{};
}

// A missing row, a failed read and a wrong category give three different error kinds, so a caller
// can tell a bad id from a database that cannot answer.
base::Result<> CheckTaskCategory(Runtime& rt, const std::string& groupTaskId, const std::string& category) {
  auto task = database::FirstColumns<database::GroupTasks>(rt.db, {"category"}, "`id` = ?", {groupTaskId});
  if (!task) {
    if (task.error().notFound()) return base::Fail(base::ErrorKind::NotFound, kNoTask);
    return base::Fail(base::ErrorKind::Database, task.error().message, task.error().code);
  }
  if (task->Category != category) return base::Fail(base::ErrorKind::InvalidInput, kOtherCategory);
  return {};
}

// Checks from the outside in: the task row, its category and group, the loaded group definition,
// the step number, then the step row. It changes nothing, and what it read can be outdated once it
// returns, so HandleUserActionTaskStep claims the run and reads the step row again afterwards.
base::Result<> CheckRunTarget(Runtime& rt, const std::string& groupTaskId, const std::string& category,
                              const std::string& groupId, std::uint8_t step, const std::string& taskStepId) {
  using base::ErrorKind;
  platform::db::Database& db = rt.db;
  auto task = database::First<database::GroupTasks>(db, "`id` = ?", {groupTaskId});
  if (!task) {
    if (task.error().notFound()) return base::Fail(ErrorKind::NotFound, kNoTask);
    return base::Fail(ErrorKind::Database, task.error().message, task.error().code);
  }
  if (task->Category != category) return base::Fail(ErrorKind::InvalidInput, kOtherCategory);
  if (task->GroupId != groupId) return base::Fail(ErrorKind::InvalidInput, "the group task belongs to another group");
  const structs::Group group = GetCategoryGroupTaskByCategoryAndGroupId(rt.categories, category, groupId);
  if (group.Id.empty()) return base::Fail(ErrorKind::NotFound, "the group is not loaded");
  // Steps count from 1: a group with three tasks accepts 1, 2 and 3 and refuses 0 and 4.
  if (step < 1 || step > group.Tasks.size())
    return base::Fail(ErrorKind::InvalidInput, "the step is not one of the group's steps");
  // With an empty id the check ends at the step number. A caller that needs a step row must refuse
  // an empty id itself, as HandleUserActionTaskStep does.
  if (!taskStepId.empty()) {
    auto row = database::First<database::GroupTaskSteps>(db, "`id` = ?", {taskStepId});
    if (!row) {
      if (row.error().notFound()) return base::Fail(ErrorKind::NotFound, "no step row with that id");
      return base::Fail(ErrorKind::Database, row.error().message, row.error().code);
    }
    if (row->GroupTasksId != groupTaskId || row->Step != step)
      return base::Fail(ErrorKind::InvalidInput, "the step row belongs to another step");
  }
  return {};
}

// Writes the fields set in `changes`, reads the whole row back and broadcasts that, so viewers get
// the stored state and not the partial record. The row is read and sent even after a failed write;
// the failure is still returned. When both fail, the caller gets the read error.
base::Result<database::GroupTasks> updateGroupTask(Runtime& rt, const std::string& groupTaskId,
                                                   const std::string& category, const database::GroupTasks& changes) {
  auto written = database::UpdateNonZero(rt.db, changes, "`id` = ?", {groupTaskId});
  if (!written) logger::Error("Failed to update group task %s: %s", groupTaskId, written.error().message);
  auto row = database::First<database::GroupTasks>(rt.db, "`id` = ?", {groupTaskId});
  if (!row) {
    logger::Error("Failed to read group task %s: %s", groupTaskId, row.error().message);
    return base::Fail(row.error().notFound() ? base::ErrorKind::NotFound : base::ErrorKind::Database,
                      row.error().message, row.error().code);
  }
  rt.outbox.BroadcastMessageToTopic(topicOf(category), utils::SentCmdUpdateGroupTask, database::ToJson(*row));
  if (!written) return base::Fail(base::ErrorKind::Database, written.error().message, written.error().code);
  return std::move(*row);
}

// Unlike updateGroupTask it broadcasts the record it was given, without reading the row back, and
// only after a successful write. Viewers are sent an unset field as unset, so a caller has to fill
// in all that should stay visible.
base::Result<> updateGroupTaskSteps(Runtime& rt, const std::string& category,
                                    const database::GroupTaskSteps& groupTaskStep) {
  auto written = database::UpdateNonZero(rt.db, groupTaskStep, "`id` = ?", {groupTaskStep.Id});
  if (!written) {
    logger::Error("Failed to update group task step %s: %s", groupTaskStep.Id, written.error().message);
    return base::Fail(base::ErrorKind::Database, written.error().message, written.error().code);
  }
  rt.outbox.BroadcastMessageToTopic(topicOf(category), utils::SentCmdUpdateGroupTaskStep,
                                    database::ToJson(groupTaskStep));
  return {};
}

// Ends a task in three moves: store the status and end time, delete its running folder, write the
// log line if the status was stored. `groupTaskId` must not be empty, because the deleted path is
// built from it and would then be the folder of all running tasks.
void groupTaskFinished(Runtime& rt, const std::string& groupTaskId, const std::string& category,
                       TaskWrite write) {
  database::GroupTasks changes;
  changes.Status = GroupTasksStatusFinished;
  // Taken once before the write, so the stored end is the moment the task ended, however long the
  // retries last.
  changes.EndedAt = rt.clock.now();
  auto once = [&](int) { return updateGroupTask(rt, groupTaskId, category, changes); };
  const auto stored =
      write == TaskWrite::kUntilStored
          ? RetryWhileUnreachable(rt, logger::Sprintf("the end of groupTaskId %s", groupTaskId), once)
          : once(1);

  // The run is over either way: its folder goes also when the status could not be stored.
  std::error_code ec;
  std::filesystem::remove_all(config::Cfg.FolderPaths.GroupTasksRunningTasks + groupTaskId + "/", ec);
  if (ec) logger::Error("Failed to delete running task folder %s", ec.message());

  if (stored) logger::AddGroupTasksLog("GroupTaskId %s status set to %s", groupTaskId, "finished");
}

// The order matters: insert the row, count it, broadcast, then start the run. The run and the
// viewers both refer to the new id, so the row has to exist first. The caller fills category,
// group, names and global inputs; the fields set at the top are overwritten whatever it passed.
base::Result<> StartGroupTask(Runtime& rt, const std::string& userId, database::GroupTasks groupTask) {
  groupTask.Id = utils::NewUuid();
  groupTask.CreatorUserId = userId;
  groupTask.CurrentTasksStep = 1;
  groupTask.Status = GroupTasksStatusRunning;
  groupTask.StartedAt = rt.clock.now();
  if (auto ok = database::Insert(rt.db, groupTask); !ok) {
    // A failed write may still have stored the row (the reply was lost): count the category again.
    rt.taskCounts.unsure(groupTask.Category);
    // Without a stored row no run may start: its id would form paths on disk for nothing.
    logger::Error("Failed to insert group task %s", ok.error().message);
    return base::Fail(std::move(ok.error()));
  }
  rt.taskCounts.added(groupTask.Category);

  const std::int64_t totalPages = TotalTaskPages(rt, groupTask.Category);
  nlohmann::ordered_json body;
  body["GroupTask"] = database::ToJson(groupTask);
  body["TotalPages"] = totalPages;
  rt.outbox.BroadcastMessageToTopic(topicOf(groupTask.Category), utils::SentCmdNewGroupTaskStarted, body);

  RunGroupTaskArgs args;
  args.CreatorUserId = userId;
  args.StartType = RunGroupTaskStartTypeNormal;
  args.GroupTaskId = groupTask.Id;
  args.Category = groupTask.Category;
  args.GroupId = groupTask.GroupId;
  args.Step = 1;
  args.GlobalInputs = groupTask.GlobalInputs;
  StartRunGroupTask(rt, std::move(args));

  logger::AddGroupTasksLog("User %s has started group task groupTaskId %s groupTaskName %s", userId, groupTask.Id,
                           groupTask.GroupName);
  return {};
}

// Carries out resume, undo or repeat on one step. Resume marks the step finished and moves on to
// the next one or ends the task; undo and repeat set the step running and start it again with
// their own start type. Everything is checked and the run claimed before the first write, and a
// failed write of the step or task row ends the action before a run starts.
void HandleUserActionTaskStep(Runtime& rt, const std::string& userId, const nlohmann::json& body) {
  const auto action = bodyInteger(body, "action");
  const auto groupTaskId = bodyString(body, "groupTaskId");
  const auto category = bodyString(body, "category");
  const auto groupId = bodyString(body, "groupId");
  const auto stepNumber = bodyInteger(body, "step");
  const auto taskStepId = bodyString(body, "taskStepId");
  if (!action || !groupTaskId || !category || !groupId || !stepNumber || !taskStepId) {
    logger::Error("Refused user action on a step: the body lacks a key or holds it with another type");
    return;
  }
  // The range is checked on the 64-bit value before it is cut to 8 bits, where 257 would turn into
  // step 1. CheckRunTarget would let an empty row id through, so it is refused here.
  if (*stepNumber < 1 || *stepNumber > 255 || taskStepId->empty()) {
    logger::Error("Refused user action on step %d of groupTaskId %s: no such step", *stepNumber, *groupTaskId);
    return;
  }
  const auto step = static_cast<std::uint8_t>(*stepNumber);
  if (auto target = CheckRunTarget(rt, *groupTaskId, *category, *groupId, step, *taskStepId); !target) {
    logger::Error("Refused user action on step %s of groupTaskId %s: %s", *taskStepId, *groupTaskId,
                  target.error().message);
    return;
  }
  // Claimed before any row changes, so an action on a task whose step is still running changes nothing.
  RunClaim claim(*groupTaskId);
  if (!claim.held()) {
    logger::Error("Refused user action on groupTaskId %s: a step run is under way", *groupTaskId);
    return;
  }

  auto row = database::First<database::GroupTaskSteps>(rt.db, "`id` = ?", {*taskStepId});
  if (!row) {
    // CheckRunTarget has just read it: the database failed in between. Nothing has changed yet.
    logger::Error("Refused user action on step %s of groupTaskId %s: %s", *taskStepId, *groupTaskId,
                  row.error().message);
    return;
  }
  const database::GroupTaskSteps stored = std::move(*row);

  database::GroupTaskSteps record;
  record.Id = *taskStepId;
  record.CreatorUserId = userId;
  record.GroupTasksId = *groupTaskId;
  record.Step = step;
  std::int64_t nextStep = step;
  if (*action == UserActionTaskStepResume) {
    record.Status = GroupTasksStatusFinished;
    // Copied because updateGroupTaskSteps sends this record itself to the viewers: with only the
    // status set, the message would lack the step's log, files and times.
    record.Inputs = stored.Inputs;
    record.Log = stored.Log;
    record.Files = stored.Files;
    record.StartedAt = stored.StartedAt;
    record.EndedAt = stored.EndedAt;
    logger::AddGroupTasksLog("User %s has executed action %s on step %s of groupTaskId %s", userId, "resume",
                             *taskStepId, *groupTaskId);
    nextStep = step + 1;
  } else {
    record.Status = GroupTasksStatusRunning;
  }
  // A step state that could not be stored is not acted on: the next step would run on a row that
  // still shows the old state.
  if (!updateGroupTaskSteps(rt, *category, record)) return;

  const structs::Group group = GetCategoryGroupTaskByCategoryAndGroupId(rt.categories, *category, *groupId);
  // With three tasks, resuming step 3 gives nextStep 4, and 3 < 4 ends the task. Resuming step 2
  // gives 3, so step 3 runs. Undo and repeat keep nextStep at a step that CheckRunTarget found in
  // the group.
  if (static_cast<std::int64_t>(group.Tasks.size()) < nextStep) {
    groupTaskFinished(rt, *groupTaskId, *category);
    return;
  }

  database::GroupTasks changes;
  changes.CurrentTasksStep = static_cast<std::uint8_t>(nextStep);
  if (!updateGroupTask(rt, *groupTaskId, *category, changes)) return;  // the run would start on a stale row

  RunGroupTaskArgs args;
  args.CreatorUserId = userId;
  args.GroupTaskId = *groupTaskId;
  args.Category = *category;
  args.GroupId = *groupId;
  args.Step = static_cast<std::uint8_t>(nextStep);
  args.TaskStepId = *taskStepId;
  if (*action == UserActionTaskStepRepeat) {
    args.StartType = RunGroupTaskStartTypeTryAgain;
    logger::AddGroupTasksLog("User %s has executed action %s on step %s of groupTaskId %s", userId,
                             actionName(*action), *taskStepId, *groupTaskId);
  } else if (*action == UserActionTaskStepUndo) {
    args.StartType = RunGroupTaskStartTypeUndo;
    args.TaskInputs = stored.Inputs;
    logger::AddGroupTasksLog("User %s has executed action %s on step %s of groupTaskId %s", userId,
                             actionName(*action), *taskStepId, *groupTaskId);
  } else {
    args.StartType = RunGroupTaskStartTypeNormal;
  }
  // The claim moves into the run, leaving no gap in which another run could take the task between
  // the checks and the start.
  StartClaimedRun(rt, std::move(claim), std::move(args));
}

namespace {

// Kills what is left of the process groups that the running folders record: scripts of a server that
// died without stopping them (their leaders have died with it; their children may not have).
void killRecordedGroups() {
  std::error_code ec;
  const std::filesystem::path running = config::Cfg.FolderPaths.GroupTasksRunningTasks;
  for (std::filesystem::directory_iterator it(running, ec), end; !ec && it != end; it.increment(ec)) {
    const auto file = it->path();
    if (!file.filename().string().ends_with(kProcessGroupSuffix)) continue;
    std::ifstream in(file);
    long long group = 0;
    unsigned long long started = 0;
    in >> group >> started;
    // An empty or unreadable file leaves `group` at 0, which fails the first test: nothing is
    // killed, and the file is still removed.
    if (group > 1 && platform::process::KillRecordedGroup(static_cast<int>(group), started))
      logger::Info("Killed the left-over processes of step group %d", group);
    in.close();
    std::filesystem::remove(file, ec);
    ec.clear();
  }
}

}  // namespace

// Must finish before the first run of this server starts: it takes every step and task with the
// running status for a leftover, and would mark a live one failed. The old scripts are killed
// first, so that none keeps working on a step whose row says failed. It writes the rows directly,
// without a broadcast.
void RecoverInterruptedRuns(Runtime& rt) {
  killRecordedGroups();
  auto steps = database::Find<database::GroupTaskSteps>(rt.db, "`status` = ?", {static_cast<std::int64_t>(GroupTasksStatusRunning)});
  if (!steps) {
    logger::Error("Failed to read interrupted steps: %s", steps.error().message);
    return;
  }
  int marked = 0;
  for (const auto& step : *steps) {
    database::GroupTaskSteps changes;
    changes.Status = GroupTasksStatusFailed;
    changes.Log = AppendStepLine(step.Log, kInterruptedLine);
    changes.EndedAt = rt.clock.now();
    // Only a row still running is changed, so a second server start changes nothing twice.
    auto written = database::UpdateNonZero(rt.db, changes, "`id` = ? AND `status` = ?", {step.Id, static_cast<std::int64_t>(GroupTasksStatusRunning)});
    if (!written) {
      logger::Error("Failed to mark step %s as failed: %s", step.Id, written.error().message);
      continue;
    }
    ++marked;
  }
  database::GroupTasks taskChanges;
  taskChanges.Status = GroupTasksStatusFailed;
  // One update covers all running tasks, including one that stopped between two steps and so has
  // no running step row.
  if (auto written = database::UpdateNonZero(rt.db, taskChanges, "`status` = ?", {static_cast<std::int64_t>(GroupTasksStatusRunning)}); !written)
    logger::Error("Failed to mark interrupted group tasks as failed: %s", written.error().message);
  logger::Info("Marked %d interrupted steps as failed", marked);
}

// There are two ways to cancel. A task whose script runs is stopped through RequestStop, which
// gets the status and the log line, and this function then writes no row itself. A task at rest is
// changed here under the claim: step row, task row, then its locks.
CancelOutcome CancelGroupTask(Runtime& rt, const std::string& userId, const std::string& category,
                              const std::string& groupTaskId) {
  auto task = database::First<database::GroupTasks>(rt.db, "`id` = ?", {groupTaskId});
  if (!task) {
    if (!task.error().notFound()) {
      logger::Error("Failed to read group task %s: %s", groupTaskId, task.error().message);
      return CancelOutcome::Failed;
    }
    logger::Info("Cancel of group task %s ignored: no such group task", groupTaskId);
    return CancelOutcome::NotFound;
  }
  if (task->Category != category) {
    logger::Info("Cancel of group task %s ignored: no such group task in category %s", groupTaskId, category);
    return CancelOutcome::NotFound;
  }
  auto user = database::FirstColumns<database::User>(rt.db, {"username"}, "`id` = ?", {userId});
  const std::string username = user ? user->Username : userId;
  const StopReason canceled{GroupTasksStatusCanceled, "[step canceled by " + username + "]"};

  // A run under way is stopped through its script; a task at rest is changed here, under the run claim,
  // so that no run starts on it meanwhile. A run that is between two steps holds the claim without a
  // script for a moment: that is waited out.
  std::optional<RunClaim> claim;
  // Each round first asks for a stop, then tries the claim, because either can become possible
  // while waiting. With 100 rounds of 20 ms the wait lasts at least about two seconds before
  // giving up.
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (RequestStop(rt, groupTaskId, canceled)) {
      logger::AddGroupTasksLog("User %s canceled group task %s", userId, groupTaskId);
      return CancelOutcome::Canceled;
    }
    claim.emplace(groupTaskId);
    if (claim->held()) break;
    claim.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!claim) {
    logger::Error("Cancel of group task %s failed: its run neither ended nor started a script", groupTaskId);
    return CancelOutcome::Failed;
  }
  // The copy read before the wait may be outdated: the run can have ended or moved to another step
  // since, which changes Status or CurrentTasksStep.
  task = database::First<database::GroupTasks>(rt.db, "`id` = ?", {groupTaskId});  // as it is now, under the claim
  if (!task) {
    logger::Error("Failed to read group task %s: %s", groupTaskId, task.error().message);
    return CancelOutcome::Failed;
  }
  const std::uint8_t status = task->Status;
  // Running counts as at rest here: the claim shows that no run is under way, so a row still
  // saying so belongs to none. A status outside these four is taken as ended.
  if (status != GroupTasksStatusInputRequired && status != GroupTasksStatusPaused &&
      status != GroupTasksStatusFailed && status != GroupTasksStatusRunning) {
    logger::Info("Cancel of group task %s ignored: it has already ended", groupTaskId);
    return CancelOutcome::AlreadyEnded;
  }

  const structs::TimePoint now = rt.clock.now();
  auto step = database::First<database::GroupTaskSteps>(rt.db, "`group_tasks_id` = ? AND `step` = ?",
                                                        {groupTaskId, static_cast<std::int64_t>(task->CurrentTasksStep)}, "`started_at` DESC");
  // A task with no row for its current step is canceled through its task row alone; only a failed
  // read stops the cancel.
  if (step) {
    database::GroupTaskSteps record = std::move(*step);
    record.Status = GroupTasksStatusCanceled;
    record.Log = AppendStepLine(record.Log, canceled.line);
    record.EndedAt = now;
    // The step goes first: if its write fails, the task row is untouched and keeps a status that
    // can be canceled again.
    if (!updateGroupTaskSteps(rt, category, record)) return CancelOutcome::Failed;
  } else if (!step.error().notFound()) {
    logger::Error("Failed to read the current step of group task %s: %s", groupTaskId, step.error().message);
    return CancelOutcome::Failed;
  }
  database::GroupTasks changes;
  changes.Status = GroupTasksStatusCanceled;
  changes.EndedAt = now;
  if (!updateGroupTask(rt, groupTaskId, category, changes)) return CancelOutcome::Failed;
  // Locks go only once both rows are stored, so a failed cancel leaves the users' locks in place.
  rt.locks.ReleaseGroupTask(groupTaskId);
  logger::AddGroupTasksLog("User %s canceled group task %s", userId, groupTaskId);
  return CancelOutcome::Canceled;
}

}  // namespace grouptasks
