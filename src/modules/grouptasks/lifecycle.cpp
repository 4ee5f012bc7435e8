// Starting and ending group tasks, user actions on a step, the two update operations, and the checks
// that client-given ids name real rows before any run touches the disk.
#include "modules/grouptasks/lifecycle.hpp"

#include <cmath>
#include <filesystem>
#include <optional>
#include <system_error>
#include <thread>

#include "modules/cache/categorygroup.hpp"
#include "modules/config/config.hpp"
#include "modules/database/database.hpp"
#include "modules/grouptasks/runguard.hpp"
#include "modules/logger/logger.hpp"
#include "modules/utils/constants.hpp"
#include "base/protocol.hpp"
#include "modules/utils/utils.hpp"

namespace grouptasks {
namespace {

std::string topicOf(const std::string& category) { return "/group-tasks/" + category; }

std::optional<std::string> bodyString(const nlohmann::json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::int64_t> bodyInteger(const nlohmann::json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_number()) return std::nullopt;
  const double d = it->get<double>();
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

structs::Group GetCategoryGroupTaskByCategoryAndGroupId(const std::string& category, const std::string& groupId) {
  const structs::CategoryGroup entry = cache::GetCategoryGroupByCategory(category);
  for (const auto& group : entry.Groups) {
    if (group.Id == groupId) return group;
  }
  return structs::Group{};
}

std::string CheckRunTarget(const std::string& groupTaskId, const std::string& category, const std::string& groupId,
                           std::uint8_t step, const std::string& taskStepId) {
  auto task = database::First<database::GroupTasks>(database::DB(), "`id` = ?", {groupTaskId});
  if (!task) return "no group task with that id";
  if (task->Category != category || task->GroupId != groupId) return "the group task belongs to another group";
  const structs::Group group = GetCategoryGroupTaskByCategoryAndGroupId(category, groupId);
  if (group.Id.empty()) return "the group is not loaded";
  if (step < 1 || step > group.Tasks.size()) return "the step is not one of the group's steps";
  if (!taskStepId.empty()) {
    auto row = database::First<database::GroupTaskSteps>(database::DB(), "`id` = ?", {taskStepId});
    if (!row) return "no step row with that id";
    if (row->GroupTasksId != groupTaskId || row->Step != step) return "the step row belongs to another step";
  }
  return "";
}

database::GroupTasks updateGroupTask(socketclients::Outbox& outbox, const std::string& groupTaskId,
                                     const std::string& category, const database::GroupTasks& changes) {
  (void)database::UpdateNonZero(database::DB(), changes, "`id` = ?", {groupTaskId});
  auto row = database::First<database::GroupTasks>(database::DB(), "`id` = ?", {groupTaskId});
  database::GroupTasks stored = row ? std::move(*row) : database::GroupTasks{};
  outbox.BroadcastMessageToTopic(topicOf(category), utils::SentCmdUpdateGroupTask, database::ToJson(stored));
  return stored;
}

void updateGroupTaskSteps(socketclients::Outbox& outbox, const std::string& category,
                          const database::GroupTaskSteps& groupTaskStep) {
  (void)database::UpdateNonZero(database::DB(), groupTaskStep, "`id` = ?", {groupTaskStep.Id});
  outbox.BroadcastMessageToTopic(topicOf(category), utils::SentCmdUpdateGroupTaskStep,
                                         database::ToJson(groupTaskStep));
}

void groupTaskFinished(socketclients::Outbox& outbox, const std::string& groupTaskId, const std::string& category) {
  database::GroupTasks changes;
  changes.Status = GroupTasksStatusFinished;
  changes.EndedAt = structs::Now();
  updateGroupTask(outbox, groupTaskId, category, changes);

  std::error_code ec;
  std::filesystem::remove_all(config::Cfg.FolderPaths.GroupTasksRunningTasks + groupTaskId + "/", ec);
  if (ec) logger::Error("Failed to delete running task folder %s", ec.message());

  logger::AddGroupTasksLog("GroupTaskId %s status set to %s", groupTaskId, "finished");
}

void StartGroupTask(socketclients::Outbox& outbox, const std::string& userId, database::GroupTasks groupTask) {
  groupTask.Id = utils::NewUuid();
  groupTask.CreatorUserId = userId;
  groupTask.CurrentTasksStep = 1;
  groupTask.Status = GroupTasksStatusRunning;
  groupTask.StartedAt = structs::Now();
  if (auto ok = database::Insert(database::DB(), groupTask); !ok) {
    // Without a stored row no run may start: its id would form paths on disk for nothing.
    logger::Error("Failed to insert group task %s", ok.error().message);
    return;
  }

  const std::int64_t totalPages = utils::GetTotalPages<database::GroupTasks>(utils::GroupTasksPaginationLimit,
                                                                            "`category` = ?", groupTask.Category);
  nlohmann::ordered_json body;
  body["GroupTask"] = database::ToJson(groupTask);
  body["TotalPages"] = totalPages;
  outbox.BroadcastMessageToTopic(topicOf(groupTask.Category), utils::SentCmdNewGroupTaskStarted, body);

  RunGroupTaskArgs args;
  args.CreatorUserId = userId;
  args.StartType = RunGroupTaskStartTypeNormal;
  args.GroupTaskId = groupTask.Id;
  args.Category = groupTask.Category;
  args.GroupId = groupTask.GroupId;
  args.Step = 1;
  args.GlobalInputs = groupTask.GlobalInputs;
  StartRunGroupTask(outbox, std::move(args));

  logger::AddGroupTasksLog("User %s has started group task groupTaskId %s groupTaskName %s", userId, groupTask.Id,
                           groupTask.GroupName);
}

void HandleUserActionTaskStep(socketclients::Outbox& outbox, const std::string& userId, const nlohmann::json& body) {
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
  if (*stepNumber < 1 || *stepNumber > 255 || taskStepId->empty()) {
    logger::Error("Refused user action on step %d of groupTaskId %s: no such step", *stepNumber, *groupTaskId);
    return;
  }
  const auto step = static_cast<std::uint8_t>(*stepNumber);
  if (auto why = CheckRunTarget(*groupTaskId, *category, *groupId, step, *taskStepId); !why.empty()) {
    logger::Error("Refused user action on step %s of groupTaskId %s: %s", *taskStepId, *groupTaskId, why);
    return;
  }
  // Claimed before any row changes, so an action on a task whose step is still running changes nothing.
  RunClaim claim(*groupTaskId);
  if (!claim.held()) {
    logger::Error("Refused user action on groupTaskId %s: a step run is under way", *groupTaskId);
    return;
  }

  auto row = database::First<database::GroupTaskSteps>(database::DB(), "`id` = ?", {*taskStepId});
  database::GroupTaskSteps stored = row ? std::move(*row) : database::GroupTaskSteps{};

  database::GroupTaskSteps record;
  record.Id = *taskStepId;
  record.CreatorUserId = userId;
  record.GroupTasksId = *groupTaskId;
  record.Step = step;
  std::int64_t nextStep = step;
  if (*action == UserActionTaskStepResume) {
    record.Status = GroupTasksStatusFinished;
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
  updateGroupTaskSteps(outbox, *category, record);

  const structs::Group group = GetCategoryGroupTaskByCategoryAndGroupId(*category, *groupId);
  if (static_cast<std::int64_t>(group.Tasks.size()) < nextStep) {
    groupTaskFinished(outbox, *groupTaskId, *category);
    return;
  }

  database::GroupTasks changes;
  changes.CurrentTasksStep = static_cast<std::uint8_t>(nextStep);
  updateGroupTask(outbox, *groupTaskId, *category, changes);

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
  StartClaimedRun(outbox, std::move(claim), std::move(args));
}

}  // namespace grouptasks
