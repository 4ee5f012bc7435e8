// The group-task commands the hub carries out itself: start a group task (1), run a failed step again
// (2), continue a waiting step with its inputs (3), lock a step for editing (5), and the user actions
// on a step (18). The hub has checked the permissions and the body keys of its table before these run.
#include <cmath>

#include "modules/database/records.hpp"
#include "modules/grouptasks/lifecycle.hpp"
#include "modules/grouptasks/locks.hpp"
#include "modules/logger/logger.hpp"
#include "base/protocol.hpp"
#include "modules/utils/utils.hpp"
#include "socketclients/socketclients.hpp"
#include "socketserver/hub.hpp"

namespace grouptasks {
namespace {

using socketserver::BodyInteger;
using socketserver::BodyString;
using socketserver::HubContext;

// A JSON number as an unsigned 8-bit whole number (fraction dropped); out of range gives nullopt.
std::optional<std::uint8_t> bodyU8(const nlohmann::json& body, const char* key) {
  auto v = BodyInteger(body, key);
  // The range is tested on the wide integer before the cast: 256 would wrap to 0 and name a
  // different step, while 0 and 255 themselves pass.
  if (!v || *v < 0 || *v > 255) return std::nullopt;
  return static_cast<std::uint8_t>(*v);
}

// Free body value as JSON text; an absent key gives "null".
std::string freeValueText(const nlohmann::json& body, const char* key) {
  // Looked up with find because operator[] on a const nlohmann::json requires the key to exist. A
  // key that is present with a null value gives the same text as an absent one.
  auto it = body.find(key);
  return utils::MarshalJson(it == body.end() ? nlohmann::json(nullptr) : *it);
}

// Fills in what the client may choose; StartGroupTask then sets the id, creator, current step,
// status and start time itself. A text that BodyString does not deliver becomes empty. The result
// is dropped here because StartGroupTask logs a failed insert on its own.
void startGroupTask(Runtime& rt, const HubContext& ctx, const nlohmann::json& body) {
  const std::string globalInputs = freeValueText(body, "globalInputs");
  logger::Debug("globalInputsJsonString %v", globalInputs);
  database::GroupTasks task;
  task.Category = BodyString(body, "category").value_or("");
  task.GroupId = BodyString(body, "id").value_or("");
  task.GroupName = BodyString(body, "groupName").value_or("");
  task.Description = BodyString(body, "description").value_or("");
  const auto steps = BodyInteger(body, "numberOfSteps").value_or(0);
  // Clamped in 64 bits before narrowing, so 300 is stored as 255 and -4 as 0 instead of wrapping
  // to 44 and 252.
  task.NumberOfSteps = static_cast<std::uint8_t>(std::clamp<std::int64_t>(steps, 0, 255));
  task.GlobalInputs = globalInputs;
  task.RememberId = BodyString(body, "rememberId").value_or("");
  StartGroupTask(rt, ctx.userId, std::move(task));
}

// Serves both commands 2 and 3: they share the checks and the start type, and differ in that
// continuing also hands over the typed inputs and logs another line. Every refusal ends in one
// place, with its reason collected in `why`.
void runStepAgain(Runtime& rt, const HubContext& ctx, const nlohmann::json& body, bool continueWithInputs) {
  RunGroupTaskArgs args;
  args.CreatorUserId = ctx.userId;
  args.StartType = RunGroupTaskStartTypeTryAgain;
  args.GroupTaskId = BodyString(body, "groupTaskId").value_or("");
  args.Category = BodyString(body, "category").value_or("");
  args.GroupId = BodyString(body, "groupId").value_or("");
  args.TaskStepId = BodyString(body, "taskStepId").value_or("");
  const auto step = bodyU8(body, "step");
  if (continueWithInputs) args.TaskInputs = freeValueText(body, "taskInputs");

  // The ids come from the client and become paths on disk: they must name the stored rows and a
  // loaded group before anything runs.
  std::string why;
  if (!step) {
    why = "the step is not one of the group's steps";
  } else if (args.TaskStepId.empty()) {
    // CheckRunTarget accepts an empty row id and then skips its row check, so a missing id has to
    // be refused here first.
    why = "no step row given";
  } else if (auto target = CheckRunTarget(rt.db, args.GroupTaskId, args.Category, args.GroupId, *step,
                                          args.TaskStepId);
             !target) {
    why = target.error().message;
  }
  if (!why.empty()) {
    logger::Error("Refused command %d for step %s of groupTaskId %s: %s",
                  continueWithInputs ? utils::ReceivedCmdTaskContinueTaskStep
                                     : utils::ReceivedCmdTaskFailedTryAgainRunTaskStep,
                  args.TaskStepId, args.GroupTaskId, why);
    return;
  }
  // Reached only with `why` empty, which means that `step` holds a value.
  args.Step = *step;
  // Copied before the move below, because the log lines still need both ids after `args` has been
  // given away.
  const std::string stepId = args.TaskStepId, groupTaskId = args.GroupTaskId;
  StartRunGroupTask(rt, std::move(args));
  if (continueWithInputs) {
    logger::AddGroupTasksLog("Step %s of groupTaskId %s was continued by user %s", stepId, groupTaskId, ctx.userId);
  } else {
    logger::AddGroupTasksLog("Step %s of groupTaskId %s has failed and was started by user %s to try again", stepId,
                             groupTaskId, ctx.userId);
  }
}

// Records a lock together with the value typed so far, both through rt.locks, and tells the
// viewers of the category. GetGroupTaskSteps reads them back for a page opened later, as
// LockedByUserId and Inputs of steps waiting for input.
void lockStep(Runtime& rt, const HubContext& ctx, const nlohmann::json& body) {
  logger::Info("body %v", utils::MarshalJson(body));
  const auto lockedBy = BodyString(body, "lockedByUserId");
  if (!lockedBy || *lockedBy != ctx.userId) {
    logger::Info("Ignoring step lock: lockedByUserId is not the sender's user id");
    return;
  }
  const auto step = bodyU8(body, "step");
  if (!step) {
    logger::Info("Ignoring step lock: step is out of range");
    return;
  }
  LockedGroupTaskSteps lock;
  lock.LockedByUserId = *lockedBy;
  lock.GroupTaskId = BodyString(body, "groupTaskId").value_or("");
  lock.Step = *step;
  lock.LockedAt = rt.clock.now();
  lock.RememberId = BodyString(body, "rememberId").value_or("");
  lock.Category = BodyString(body, "category").value_or("");
  // GetGroupTaskSteps matches locks by group task id alone and lets the last one in the list win,
  // so the step number stored here does not narrow what it shows.
  rt.locks.AddLockedGroupTaskStep(lock);

  // The body is forwarded as received; nlohmann::json keeps object keys in ascending order.
  rt.outbox.BroadcastMessageToTopic("/group-tasks/" + lock.Category, utils::SentCmdTaskLocked,
                                    socketclients::Outbox::Json(body));

  GroupTaskStepsInput input;
  input.GroupTaskId = lock.GroupTaskId;
  input.Step = lock.Step;
  input.ParameterName = BodyString(body, "parameterName").value_or("");
  auto value = body.find("value");
  input.Value = value == body.end() ? nlohmann::json(nullptr) : *value;
  rt.locks.AddGroupTaskStepsInput(std::move(input));
}

}  // namespace

// The handlers keep a reference to `rt`, so it must outlive every command the hub can still
// deliver. Both step commands end in runStepAgain and are told apart by its last argument.
void RegisterHubCommands(Runtime& rt) {
  socketserver::SetCommandHandler(utils::ReceivedCmdStartGroupTasks,
                                  [&rt](const HubContext& ctx, const nlohmann::json& body) {
                                    startGroupTask(rt, ctx, body);
                                  });
  socketserver::SetCommandHandler(utils::ReceivedCmdTaskFailedTryAgainRunTaskStep,
                                  [&rt](const HubContext& ctx, const nlohmann::json& body) {
                                    runStepAgain(rt, ctx, body, false);
                                  });
  socketserver::SetCommandHandler(utils::ReceivedCmdTaskContinueTaskStep,
                                  [&rt](const HubContext& ctx, const nlohmann::json& body) {
                                    runStepAgain(rt, ctx, body, true);
                                  });
  socketserver::SetCommandHandler(utils::ReceivedCmdTaskLocking,
                                  [&rt](const HubContext& ctx, const nlohmann::json& body) { lockStep(rt, ctx, body); });
  socketserver::SetCommandHandler(utils::ReceivedCmdHandleUserActionTaskStep,
                                  [&rt](const HubContext& ctx, const nlohmann::json& body) {
                                    HandleUserActionTaskStep(rt, ctx.userId, body);
                                  });
}

}  // namespace grouptasks
