// The inbound command table and its handlers. A handler turns its checked arguments into the records
// and arguments of one domain operation and calls it; the operations report their own failures.
#include "socketserver/commands.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>

#include "base/protocol.hpp"
#include "modules/administration/apikeys.hpp"
#include "modules/administration/lmsc.hpp"
#include "modules/administration/profile.hpp"
#include "modules/administration/roles.hpp"
#include "modules/administration/scanners.hpp"
#include "modules/administration/users.hpp"
#include "modules/grouptasks/lifecycle.hpp"
#include "modules/grouptasks/locks.hpp"
#include "modules/grouptasks/packages.hpp"
#include "modules/grouptasks/reload.hpp"
#include "modules/logger/logger.hpp"
#include "modules/notification/notification.hpp"
#include "modules/receivers/receivers.hpp"
#include "modules/systempermissions/systempermissions.hpp"
#include "modules/utils/utils.hpp"

namespace socketserver {

// ---- Rules and schema ------------------------------------------------------------------------------

PermissionRule NoPermission() { return {}; }

// All rules are one struct, told apart by `kind`. For System just `permission` is filled in, and
// RuleKeys finds no body key in it, since the right does not depend on what the message says.
PermissionRule SystemPermission(std::string permission) {
  PermissionRule rule;
  rule.kind = PermissionRule::Kind::System;
  rule.permission = std::move(permission);
  return rule;
}

// The right depends on a category taken from the message: `from` names the body key and tells
// CategoryOf how to cut the category out of its value. The permission texts used with it below
// contain "XY"; reloadGroupTasks shows how such a text is converted together with a category.
PermissionRule CategoryPermission(std::string permission, CategorySource from) {
  PermissionRule rule;
  rule.kind = PermissionRule::Kind::Category;
  rule.permission = std::move(permission);
  rule.category = std::move(from);
  return rule;
}

// The rules may be of different kinds and may nest, as RuleKeys and DescribeRule call themselves
// for each of them. Their order is kept and shows in both results.
PermissionRule AnyPermissionOf(std::vector<PermissionRule> rules) {
  PermissionRule rule;
  rule.kind = PermissionRule::Kind::AnyOf;
  rule.anyOf = std::move(rules);
  return rule;
}

// `key` is the body key whose value selects a case, and each case brings a prefix and a rule. That
// rule may read body keys of its own, so RuleKeys collects both.
PermissionRule PermissionByPrefix(std::string key, std::vector<PrefixCase> cases) {
  PermissionRule rule;
  rule.kind = PermissionRule::Kind::ByPrefix;
  rule.key = std::move(key);
  rule.cases = std::move(cases);
  return rule;
}

// Cuts the category out of a body value. With the prefix "/group-tasks/" and toSlash set,
// "/group-tasks/tools/17" loses the prefix, leaving "tools/17", and is then cut at the slash,
// giving "tools". The result is a view into the caller's text and is valid only as long as that
// text is.
std::optional<std::string_view> CategoryOf(const CategorySource& from, std::string_view value) {
  if (!value.starts_with(from.prefix)) return std::nullopt;
  // A value that is nothing but the prefix names no category: "/group-tasks/" gives nullopt. With
  // an empty prefix this test does not apply, so an empty value comes back as an empty category
  // rather than as nullopt.
  if (!from.prefix.empty() && value.size() == from.prefix.size()) return std::nullopt;
  value.remove_prefix(from.prefix.size());
  // When no slash follows, find returns npos and substr keeps the whole rest, so "tools" stays
  // "tools".
  if (from.toSlash) value = value.substr(0, value.find('/'));
  return value;
}

// Lists the body keys that are needed to decide a rule, each once and in order of first use. For
// topicPermission the prefix rule adds "topic", the category case finds it already there and the
// roles page case adds nothing, so the result is "topic" alone.
std::vector<std::string> RuleKeys(const PermissionRule& rule) {
  std::vector<std::string> keys;
  auto add = [&](const std::string& key) {
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
  };
  switch (rule.kind) {
    case PermissionRule::Kind::None:
    case PermissionRule::Kind::System:
      break;
    case PermissionRule::Kind::Category:
      add(rule.category.key);
      break;
    case PermissionRule::Kind::AnyOf:
      for (const auto& any : rule.anyOf) {
        for (const auto& key : RuleKeys(any)) add(key);
      }
      break;
    case PermissionRule::Kind::ByPrefix:
      // The selecting key comes first, then the keys of all cases, because which case applies is
      // not known until a message arrives.
      add(rule.key);
      for (const auto& c : rule.cases) {
        for (const auto& key : RuleKeys(c.rule)) add(key);
      }
      break;
  }
  return keys;
}

// Writes a rule as one line of text, going down into nested rules. The category case of
// topicPermission, for example, reads: "group_tasks.overview.XY.view" for "topic" after
// "/group-tasks/" up to the next "/".
std::string DescribeRule(const PermissionRule& rule) {
  switch (rule.kind) {
    case PermissionRule::Kind::None:
      return "none";
    case PermissionRule::Kind::System:
      return "\"" + rule.permission + "\"";
    case PermissionRule::Kind::Category: {
      std::string text = "\"" + rule.permission + "\" for \"" + rule.category.key + "\"";
      if (!rule.category.prefix.empty()) text += " after \"" + rule.category.prefix + "\"";
      if (rule.category.toSlash) text += " up to the next \"/\"";
      return text;
    }
    case PermissionRule::Kind::AnyOf: {
      std::string text = "any of: ";
      // The separator goes before each entry except the first, so two rules read as: any of: "a";
      // "b", with nothing trailing.
      for (std::size_t i = 0; i < rule.anyOf.size(); ++i) text += (i ? "; " : "") + DescribeRule(rule.anyOf[i]);
      return text;
    }
    case PermissionRule::Kind::ByPrefix: {
      std::string text = "by \"" + rule.key + "\": ";
      for (const auto& c : rule.cases) {
        // The text of a nested list contains "; " itself. Without the brackets a reader could not
        // tell where the inner list ends and the next case begins.
        const bool compound =
            c.rule.kind == PermissionRule::Kind::AnyOf || c.rule.kind == PermissionRule::Kind::ByPrefix;
        const std::string described = DescribeRule(c.rule);
        text += "beginning with \"" + c.prefix + "\": " + (compound ? "[" + described + "]" : described) + "; ";
      }
      // Each case has already ended with "; ", so this closing part needs no separator. It states
      // the rule for a value that matches no prefix: no permission is needed.
      return text + "other values: none";
    }
  }
  // Every case above returns, so this is reached only when `kind` holds a value outside the
  // enumerators.
  return "";
}

const char* JsonTypeName(JsonType type) {
  switch (type) {
    case JsonType::String:
      return "string";
    case JsonType::Number:
      return "number";
    case JsonType::Boolean:
      return "boolean";
    case JsonType::Object:
      return "object";
    case JsonType::Any:
      return "any value";
  }
  return "";
}

// Number accepts whole and fractional JSON numbers alike, so range and fraction are left to
// wholeNumber and stepNumber. Object refuses null and arrays, while Any accepts everything, null
// included.
bool HasJsonType(const nlohmann::json& value, JsonType type) {
  switch (type) {
    case JsonType::String:
      return value.is_string();
    case JsonType::Number:
      return value.is_number();
    case JsonType::Boolean:
      return value.is_boolean();
    case JsonType::Object:
      return value.is_object();
    case JsonType::Any:
      return true;
  }
  return false;
}

// Builds a command whose handler gets the call alone and hands on the raw body, whereas a handler
// given to Typed also receives a filled argument struct. `handler` is a plain function pointer, so
// a lambda with captures cannot be passed.
Command PassedOn(int number, std::string name, PermissionRule permission, std::vector<BodyKey> keys, std::string does,
                 void (*handler)(const CommandCall&)) {
  // The keys still describe the body but are marked as not checked by the hub, so the operation
  // behind the handler has to cope with missing keys and wrong types itself. `keys` is a copy, so
  // the caller's list does not change.
  for (auto& key : keys) key.checkedByHub = false;
  Command command{number, std::move(name), std::move(permission), std::move(keys), std::move(does), {}};
  // The lambda holds a copy of the pointer, so the command does not depend on this call and can be
  // moved into the table.
  command.run = [handler](const CommandCall& call) { handler(call); };
  return command;
}

// ---- Handlers ------------------------------------------------------------------------------------

namespace {

using socketclients::Json;
// Short forms for the table at the end. S and N describe bodies that are passed on; O and A also
// mark the JSON members of argument structs, whose C++ type alone does not tell which JSON is
// wanted.
constexpr JsonType S = JsonType::String, N = JsonType::Number, O = JsonType::Object, A = JsonType::Any;

// A body number as a whole number (fraction dropped); nullopt when it is not finite or beyond 64 bits.
std::optional<std::int64_t> wholeNumber(double number) {
  // This test must come first: both range comparisons below are false for NaN, so it would get
  // through to the cast.
  if (!std::isfinite(number)) return std::nullopt;
  // Truncation goes towards zero, so 3.9 becomes 3 and -0.9 becomes 0.
  const double whole = std::trunc(number);
  // 2^63 is exactly representable; anything at or beyond it does not fit.
  if (whole >= 9223372036854775808.0 || whole < -9223372036854775808.0) return std::nullopt;
  // Casting a double that does not fit the target type is undefined behaviour, so the range test
  // has to stay ahead of this line. The lower limit, -2^63, does fit and is let through.
  return static_cast<std::int64_t>(whole);
}

// A body number as a step number (0 to 255, fraction dropped).
std::optional<std::uint8_t> stepNumber(double number) {
  auto whole = wholeNumber(number);
  // The range is tested once the fraction is gone: 255.9 becomes 255 and -0.5 becomes 0, and both
  // are accepted, while 256 and -1 are refused. Without the test the cast would wrap 256 round to
  // step 0.
  if (!whole || *whole < 0 || *whole > 255) return std::nullopt;
  return static_cast<std::uint8_t>(*whole);
}

// For commands that take nothing from the body; their table rows have an empty key list.
struct NoArgs {};

// buildTable binds each body key to a member by pointer, so a member added here keeps its default
// until its row gets an entry too. Numbers arrive as double, and the handlers turn them into whole
// numbers.
struct StartGroupTaskArgs {
  std::string category, id, groupName, description, rememberId;
  double numberOfSteps = 0;
  nlohmann::json globalInputs;
};

void startGroupTask(const CommandCall& call, const StartGroupTaskArgs& args) {
  // The inputs may be any JSON value; the task record stores them as JSON text, whatever their
  // shape.
  const std::string globalInputs = utils::MarshalJson(args.globalInputs);
  logger::Debug("globalInputsJsonString %v", globalInputs);
  database::GroupTasks task;
  task.Category = args.category;
  task.GroupId = args.id;
  task.GroupName = args.groupName;
  task.Description = args.description;
  // An unfitting step count is brought into range and does not refuse the command: 12.7 gives 12,
  // 300 gives 255, -3 gives 0, and a number wholeNumber cannot convert counts as 0. The clamp must
  // come before the cast, which would turn 300 into 44.
  const auto steps = wholeNumber(args.numberOfSteps).value_or(0);
  task.NumberOfSteps = static_cast<std::uint8_t>(std::clamp<std::int64_t>(steps, 0, 255));
  task.GlobalInputs = globalInputs;
  task.RememberId = args.rememberId;
  // A task that could not be stored is not announced; the console error is the whole answer, as the
  // command has no failure message.
  (void)grouptasks::StartGroupTask(call.services.groupTasks, call.caller.userId, std::move(task));
}

// Shared by the retry and the continue command. The retry's table row does not bind taskInputs,
// and runStepAgain does not read it in that case.
struct RunStepArgs {
  std::string groupTaskId, category, groupId, taskStepId;
  double step = 0;
  nlohmann::json taskInputs;  // ReceivedCmdTaskContinueTaskStep only
};

// Common path of both commands: fill the run arguments, check them against the stored task, then
// start the run and write the log line. `cmd` decides whether inputs are passed on and which log
// text is used, and it is named in a refusal.
void runStepAgain(const CommandCall& call, const RunStepArgs& args, int cmd) {
  const bool continueWithInputs = cmd == utils::ReceivedCmdTaskContinueTaskStep;
  grouptasks::RunGroupTaskArgs run;
  run.CreatorUserId = call.caller.userId;
  // A continued step is started with the same type as a retried one; what sets it apart is
  // TaskInputs, which is filled only when continuing.
  run.StartType = grouptasks::RunGroupTaskStartTypeTryAgain;
  run.GroupTaskId = args.groupTaskId;
  run.Category = args.category;
  run.GroupId = args.groupId;
  run.TaskStepId = args.taskStepId;
  if (continueWithInputs) run.TaskInputs = utils::MarshalJson(args.taskInputs);
  const auto step = stepNumber(args.step);

  // The ids come from the client and become paths on disk: they must name the stored rows and a
  // loaded group before anything runs. The task must be of the body's category, whose right the
  // sender was checked for.
  std::string why;
  // The tests form one chain, so the first failure gives the reason and the later tests do not
  // run. The step has to come first, because the CheckRunTarget call reads *step, which is
  // undefined on an empty optional.
  if (!step) {
    why = "the step is not one of the group's steps";
  } else if (run.TaskStepId.empty()) {
    why = "no step row given";
  } else if (auto target = grouptasks::CheckRunTarget(call.services.groupTasks, run.GroupTaskId, run.Category,
                                                      run.GroupId, *step, run.TaskStepId);
             !target) {
    why = target.error().message;
  }
  // An empty text means that all tests passed, so a branch that refuses must leave a reason here.
  // The refusal goes to the console; this function sends the client nothing.
  if (!why.empty()) {
    logger::Error("Refused command %d for step %s of groupTaskId %s: %s", cmd, run.TaskStepId, run.GroupTaskId, why);
    return;
  }
  // Set only here, as `step` is certain to hold a value once the refusal is behind.
  run.Step = *step;
  // Both ids are copied before `run` is moved away, since the log lines below still need them.
  const std::string stepId = run.TaskStepId, groupTaskId = run.GroupTaskId;
  grouptasks::StartRunGroupTask(call.services.groupTasks, std::move(run));
  if (continueWithInputs) {
    logger::AddGroupTasksLog("Step %s of groupTaskId %s was continued by user %s", stepId, groupTaskId,
                             call.caller.userId);
  } else {
    logger::AddGroupTasksLog("Step %s of groupTaskId %s has failed and was started by user %s to try again", stepId,
                             groupTaskId, call.caller.userId);
  }
}

// A handler for Typed takes just the call and the arguments, so this function and the next supply
// the command number that tells the two commands apart.
void tryStepAgain(const CommandCall& call, const RunStepArgs& args) {
  runStepAgain(call, args, utils::ReceivedCmdTaskFailedTryAgainRunTaskStep);
}

void continueStep(const CommandCall& call, const RunStepArgs& args) {
  runStepAgain(call, args, utils::ReceivedCmdTaskContinueTaskStep);
}

struct CancelArgs {
  std::string category, groupTaskId;
};

void cancelGroupTask(const CommandCall& call, const CancelArgs& args) {
  // The outcome's console line is written by the operation; a command has no answer.
  (void)grouptasks::CancelGroupTask(call.services.groupTasks, call.caller.userId, args.category, args.groupTaskId);
}

struct CategoryArgs {
  std::string category;
};

// Viewers of the category are told before the reload is started, so the notice goes out first. For
// the category "tools" the topic is "/group-tasks/tools", the form from which topicPermission
// reads the category when somebody subscribes.
void reloadGroupTasks(const CommandCall& call, const CategoryArgs& args) {
  receivers::BroadcastMessageToUsersWithPermissionAndTopic(
      call.services.groupTasks.db, call.services.outbox,
      systempermissions::ConvertXYPermission("group_tasks.overview.XY.view", args.category),
      "/group-tasks/" + args.category, utils::SentCmdReloadingGroupTasks, Json(args.category));
  grouptasks::ReloadCategoryGroups(call.services.groupTasks, args.category);
  logger::AddGroupTasksLog("User %s has reloaded group tasks config of category %s", call.caller.userId, args.category);
}

// `value` is bound as any JSON value and stays JSON, so a number, text or list typed into the
// parameter keeps its type.
struct LockStepArgs {
  std::string lockedByUserId, groupTaskId, rememberId, category, parameterName;
  double step = 0;
  nlohmann::json value;
};

// Locks a step for the sender, tells the category's topic and keeps the typed value. The three
// refusals come before any change, so a refused lock leaves no lock, no message and no stored
// value, just a console line.
void lockStep(const CommandCall& call, const LockStepArgs& args) {
  logger::Info("body %v", utils::MarshalJson(call.body));
  // The body is broadcast unchanged further down, so another user's id in it would show every
  // viewer the wrong holder of the lock. It therefore has to match the user of the connection.
  if (args.lockedByUserId != call.caller.userId) {
    logger::Info("Ignoring step lock: lockedByUserId is not the sender's user id");
    return;
  }
  const auto step = stepNumber(args.step);
  if (!step) {
    logger::Info("Ignoring step lock: step is out of range");
    return;
  }
  // The permission held is the body's category's: the task must be one of that category's.
  if (auto owned = grouptasks::CheckTaskCategory(call.services.groupTasks, args.groupTaskId, args.category); !owned) {
    logger::Error("Refused command %d for groupTaskId %s: %s", utils::ReceivedCmdTaskLocking, args.groupTaskId,
                  owned.error().message);
    return;
  }
  grouptasks::LockedGroupTaskSteps lock;
  lock.LockedByUserId = args.lockedByUserId;
  lock.GroupTaskId = args.groupTaskId;
  lock.Step = *step;
  // The time comes from the service clock; the body has no key for it.
  lock.LockedAt = call.services.groupTasks.clock.now();
  lock.RememberId = args.rememberId;
  lock.Category = args.category;
  // The lock is recorded before the broadcast, so it is already in place when other clients react
  // to the message.
  call.services.groupTasks.locks.AddLockedGroupTaskStep(lock);

  // The body is forwarded as received; nlohmann::json keeps object keys in ascending order.
  call.services.outbox.BroadcastMessageToTopic("/group-tasks/" + lock.Category, utils::SentCmdTaskLocked,
                                               Json(call.body));

  // The value is kept as an entry of its own, naming task, step and parameter. `lock` was passed
  // on without a move, so its fields can still be read here.
  grouptasks::GroupTaskStepsInput input;
  input.GroupTaskId = lock.GroupTaskId;
  input.Step = lock.Step;
  input.ParameterName = args.parameterName;
  input.Value = args.value;
  call.services.groupTasks.locks.AddGroupTaskStepsInput(std::move(input));
}

// The table asks for an object, and UpdateUserProfile picks the keys out of it, so a new profile
// field needs no new member here.
struct ChangesArgs {
  nlohmann::json changes;
};

// No user id is bound from the body: the account to change is the sender's, passed as call.caller.
void updateUserProfile(const CommandCall& call, const ChangesArgs& args) {
  administration::UpdateUserProfile(call.services.outbox, call.caller, args.changes);
}

void createNewRole(const CommandCall& call, const NoArgs&) {
  administration::AdminAreaCreateNewRole(call.services.outbox, call.caller);
}

// Besides the body this operation needs the group task categories, which the other role handlers
// do not pass. "Changes" goes on unopened.
void updateRole(const CommandCall& call) {
  administration::AdminAreaUpdateRole(call.services.outbox, call.services.groupTasks.categories, call.caller,
                                      call.body);
}

// The table describes "Direction" as a number, but nothing here looks at it; which values count is
// settled in the operation.
void moveRole(const CommandCall& call) {
  administration::AdminAreaMoveRoleToSortingOrder(call.services.outbox, call.caller, call.body);
}

void deleteRole(const CommandCall& call) {
  administration::AdminAreaDeleteRole(call.services.outbox, call.caller, call.body);
}

// Members of the administration commands are spelled like their body keys, with a capital first
// letter. What counts for a message is the key text in the table row, where upper and lower case
// differ.
struct UserRoleArgs {
  std::string UserId, RoleId;
};

// args.UserId is the user who gets the role, while call.caller is the sender who assigns it. The
// two ids must not be swapped, though both are text.
void updateUserRole(const CommandCall& call, const UserRoleArgs& args) {
  administration::UpdateUserRole(call.services.outbox, call.caller, args.UserId, args.RoleId);
}

// Unlike lockStep and subscribeToTopic, this handler must not log the body, because it carries a
// password.
void createNewUser(const CommandCall& call) {
  administration::AllUsersCreateNewUser(call.services.outbox, call.caller, call.body);
}

struct UserArgs {
  std::string UserId;
};

void deleteUser(const CommandCall& call, const UserArgs& args) {
  administration::AllUsersDeleteUser(call.services.outbox, call.caller, args.UserId);
}

// false is a request of its own, to reactivate the user, and does not mean that the value was left
// out.
struct DeactivationArgs {
  std::string UserId;
  bool Deactivation = false;
};

void userDeactivation(const CommandCall& call, const DeactivationArgs& args) {
  administration::AllUsersUserDeactivation(call.services.outbox, call.caller, args.UserId, args.Deactivation);
}

struct ScannerArgs {
  std::string ScannerId;
};

// The user id comes from the connection and not from the body, so a sender takes a scanner into
// use only in their own name.
void useScanner(const CommandCall& call, const ScannerArgs& args) {
  administration::ScannersUpdateScannerUsedByUserId(call.services.outbox, call.caller.userId, args.ScannerId);
}

// Releasing passes no user, whoever uses the scanner at that moment.
void disconnectScanner(const CommandCall& call, const ScannerArgs& args) {
  administration::ScannersUpdateScannerUsedByUserId(call.services.outbox, "", args.ScannerId);
}

// The step is not put through stepNumber here. The operation gets the body as it came, so
// converting "step" and "action" and testing their range is its task.
void userActionOnStep(const CommandCall& call) {
  grouptasks::HandleUserActionTaskStep(call.services.groupTasks, call.caller.userId, call.body);
}

struct NameArgs {
  std::string Name;
};

void createApiKey(const CommandCall& call, const NameArgs& args) {
  administration::CreateNewUserApiKey(call.services.outbox, call.caller, args.Name);
}

// Serves two unrelated commands, deleting an API key and deleting a log manager connection. A
// member needed by only one of them calls for a struct of its own.
struct IdArgs {
  std::string Id;
};

// The command asks for no permission, so the caller goes along with the id and the operation has
// to decide whose key it is.
void deleteApiKey(const CommandCall& call, const IdArgs& args) {
  administration::DeleteUserApiKey(call.services.outbox, call.caller, args.Id);
}

struct GroupArgs {
  std::string category, groupId;
};

void installPythonPackages(const CommandCall& call, const GroupArgs& args) {
  grouptasks::InstallPythonPackages(call.services.groupTasks, call.caller.userId, args.category, args.groupId);
}

void installGlobalPythonPackages(const CommandCall& call, const NoArgs&) {
  grouptasks::InstallGlobalPythonPackages(call.services.groupTasks, call.caller.userId);
}

struct TopicArgs {
  std::string topic;
};

// The subscription belongs to the connection, not to the user. The topic is passed on exactly as
// it came, because the permission rule is about that same text; trimming or changing it here would
// subscribe to something other than what the rule was asked about.
void subscribeToTopic(const CommandCall& call, const TopicArgs& args) {
  logger::Info("Received subscribe to topic: %v", utils::MarshalJson(call.body));
  call.services.registry.SubscribeSocketClientToTopic(call.conn, args.topic);
}

void deleteAllNotifications(const CommandCall& call, const NoArgs&) {
  notification::DeleteAllNotifications(call.services.outbox, call.caller.userId);
}

struct NotificationArgs {
  std::string notificationId;
};

// As with API keys, the command needs no permission, so the sender's user id is passed together
// with the notification id.
void deleteOneNotification(const CommandCall& call, const NotificationArgs& args) {
  notification::DeleteOneNotification(call.services.outbox, call.caller.userId, args.notificationId);
}

// Works in two steps: the second runs only if the check succeeded, so a failed check ends the
// command before the categories are handled.
void checkWhichCategoriesAreAvailable(const CommandCall& call, const NoArgs&) {
  if (auto checked = grouptasks::CheckWhichCategoriesAreAvailable(call.services.groupTasks); !checked) {
    logger::Error("Check which categories are available failed: err %v", checked.error().message);
    return;
  }
  grouptasks::HandleCheckWhichCategoriesAreAvailable(call.services.groupTasks);
}

struct LogManagerArgs {
  std::string DisplayName, Address;
};

void addLogManagerServerConnection(const CommandCall& call, const LogManagerArgs& args) {
  administration::AddLogManagerServerConnection(call.services.outbox, call.caller, args.DisplayName, args.Address);
}

void deleteLogManagerServerConnection(const CommandCall& call, const IdArgs& args) {
  administration::DeleteLogManagerServerConnection(call.services.outbox, call.caller, args.Id);
}

// What every user of a category's page holds: the step commands and the category's topic need it.
PermissionRule viewCategory(CategorySource from = {}) {
  // Called without an argument, as for the step commands, it uses the defaults of CategorySource;
  // topicPermission passes key, prefix and toSlash itself. reloadGroupTasks converts the same
  // permission text for its broadcast, so the two have to change together.
  return CategoryPermission("group_tasks.overview.XY.view", std::move(from));
}

// A topic shows what a page shows: a category's topic (up to the next '/') needs that category's view
// right, the roles page one of the rights that open it; every other topic needs nothing.
PermissionRule topicPermission() {
  // Used twice below: to select the case, and as the prefix that CategoryOf removes. The two must
  // agree. The closing slash matters: without it "/group-tasks/tools" would leave "/tools", which
  // is cut at its first slash and gives an empty category.
  constexpr std::string_view kGroupTasks = "/group-tasks/";
  std::vector<PermissionRule> rolePage;
  // The names come from the administration module, so the topic and the page ask for the same
  // rights. Each becomes a System rule, and holding one of them is enough.
  for (const auto& permission : administration::RolesPagePermissions()) {
    rolePage.push_back(SystemPermission(permission));
  }
  // "/group-tasks/tools/17" falls under the first case and asks for the view right of "tools",
  // while "/admin-area/roles" falls under the second. Neither prefix begins with the other, so the
  // order of the cases makes no difference.
  return PermissionByPrefix(
      "topic", {{std::string(kGroupTasks), viewCategory({"topic", std::string(kGroupTasks), true})},
                {"/admin-area/roles", AnyPermissionOf(std::move(rolePage))}});
}

// Each row joins a command number, its name as text, the permission, the body keys, a description
// and the handler. Number and name are written separately, so renaming a constant means changing
// the text beside it as well. The short aliases keep the member pointers readable.
CommandTable buildTable() {
  using namespace utils;
  using R = RunStepArgs;
  using L = LockStepArgs;
  using G = StartGroupTaskArgs;
  // Typed rows bind keys to struct members, while PassedOn rows give key and type only. String,
  // number and boolean members need no type here; JSON members are marked O for an object or A for
  // any value. Starting and cancelling a task ask for the same permission, as do reloading a
  // category and acting on a step, so a change of rights meant for both has to be made in both
  // rows.
  return {
      Typed<G>(ReceivedCmdStartGroupTasks, "ReceivedCmdStartGroupTasks",
               CategoryPermission("group_tasks.overview.XY.new_task"),
               {{"category", &G::category},
                {"id", &G::id},
                {"groupName", &G::groupName},
                {"description", &G::description},
                {"numberOfSteps", &G::numberOfSteps},
                {"rememberId", &G::rememberId},
                {"globalInputs", &G::globalInputs, A}},
               "start a group task (grouptasks::StartGroupTask)", startGroupTask),
      Typed<R>(ReceivedCmdTaskFailedTryAgainRunTaskStep, "ReceivedCmdTaskFailedTryAgainRunTaskStep", viewCategory(),
               {{"groupTaskId", &R::groupTaskId},
                {"category", &R::category},
                {"groupId", &R::groupId},
                {"step", &R::step},
                {"taskStepId", &R::taskStepId}},
               "run a failed step of a task of that category again (grouptasks::StartRunGroupTask)", tryStepAgain),
      Typed<R>(ReceivedCmdTaskContinueTaskStep, "ReceivedCmdTaskContinueTaskStep", viewCategory(),
               {{"groupTaskId", &R::groupTaskId},
                {"category", &R::category},
                {"groupId", &R::groupId},
                {"step", &R::step},
                {"taskStepId", &R::taskStepId},
                {"taskInputs", &R::taskInputs, A}},
               "continue a waiting step of a task of that category with its inputs (grouptasks::StartRunGroupTask)",
               continueStep),
      Typed<CategoryArgs>(ReceivedCmdReloadGroupTasks, "ReceivedCmdReloadGroupTasks",
                          CategoryPermission("group_tasks.overview.XY.reload_group_config"),
                          {{"category", &CategoryArgs::category}},
                          "reload a category's group definitions (grouptasks::ReloadCategoryGroups)", reloadGroupTasks),
      Typed<L>(ReceivedCmdTaskLocking, "ReceivedCmdTaskLocking", viewCategory(),
               {{"lockedByUserId", &L::lockedByUserId},
                {"groupTaskId", &L::groupTaskId},
                {"step", &L::step},
                {"rememberId", &L::rememberId},
                {"category", &L::category},
                {"parameterName", &L::parameterName},
                {"value", &L::value, A}},
               "lock a step of a task of that category for editing and keep the typed value "
               "(grouptasks::AddLockedGroupTaskStep)", lockStep),
      Typed<ChangesArgs>(ReceivedCmdUpdateUserProfile, "ReceivedCmdUpdateUserProfile", NoPermission(),
                         {{"changes", &ChangesArgs::changes, O}},
                         "change the own account (administration::UpdateUserProfile reads \"username\", \"email\", "
                         "\"oldPassword\", \"newPassword\")",
                         updateUserProfile),
      Typed<NoArgs>(ReceivedCmdAdminAreaCreateNewRole, "ReceivedCmdAdminAreaCreateNewRole",
                    SystemPermission("admin_area.roles.create_new_role"), {},
                    "create a role (administration::AdminAreaCreateNewRole)", createNewRole),
      PassedOn(ReceivedCmdAdminAreaUpdateRole, "ReceivedCmdAdminAreaUpdateRole",
               SystemPermission("admin_area.roles.update_role"), {{"RoleId", S}, {"Changes", O}},
               "update a role (administration::AdminAreaUpdateRole; \"Changes\" holds the optional \"DisplayName\", "
               "\"Description\", \"AddedPermissions\", \"RemovedPermissions\")",
               updateRole),
      PassedOn(ReceivedCmdAdminAreaUpdateRoleSortingOrder, "ReceivedCmdAdminAreaUpdateRoleSortingOrder",
               SystemPermission("admin_area.roles.move_role_up_down"), {{"RoleId", S}, {"Direction", N}},
               "move a role one place (administration::AdminAreaMoveRoleToSortingOrder)", moveRole),
      PassedOn(ReceivedCmdAdminAreaDeleteRole, "ReceivedCmdAdminAreaDeleteRole",
               SystemPermission("admin_area.roles.delete_role"), {{"RoleId", S}},
               "delete a role (administration::AdminAreaDeleteRole)", deleteRole),
      Typed<UserRoleArgs>(ReceivedCmdAllUsersUpdateUserRole, "ReceivedCmdAllUsersUpdateUserRole",
                          SystemPermission("all_users.action.change_role"),
                          {{"UserId", &UserRoleArgs::UserId}, {"RoleId", &UserRoleArgs::RoleId}},
                          "assign a role to a user (administration::UpdateUserRole)", updateUserRole),
      PassedOn(ReceivedCmdAllUsersCreateNewUser, "ReceivedCmdAllUsersCreateNewUser",
               SystemPermission("all_users.create_new_user"),
               {{"Username", S}, {"Email", S}, {"Password", S}, {"RoleId", S}},
               "create a user (administration::AllUsersCreateNewUser)", createNewUser),
      Typed<UserArgs>(ReceivedCmdAllUsersDeleteUser, "ReceivedCmdAllUsersDeleteUser",
                      SystemPermission("all_users.action.delete_user"), {{"UserId", &UserArgs::UserId}},
                      "delete a user (administration::AllUsersDeleteUser)", deleteUser),
      Typed<DeactivationArgs>(
          ReceivedCmdAllUsersUserDeactivation, "ReceivedCmdAllUsersUserDeactivation",
          SystemPermission("all_users.action.user_deactivation"),
          {{"UserId", &DeactivationArgs::UserId}, {"Deactivation", &DeactivationArgs::Deactivation}},
          "deactivate or reactivate a user (administration::AllUsersUserDeactivation)", userDeactivation),
      Typed<ScannerArgs>(ReceivedCmdScannersUseScanners, "ReceivedCmdScannersUseScanners",
                         SystemPermission("scanner.use_scanners"), {{"ScannerId", &ScannerArgs::ScannerId}},
                         "take a scanner into use (administration::ScannersUpdateScannerUsedByUserId)", useScanner),
      Typed<ScannerArgs>(ReceivedCmdScannersDisconnectScanner, "ReceivedCmdScannersDisconnectScanner",
                         SystemPermission("scanner.use_scanners"), {{"ScannerId", &ScannerArgs::ScannerId}},
                         "release a scanner (administration::ScannersUpdateScannerUsedByUserId with no user)",
                         disconnectScanner),
      PassedOn(ReceivedCmdHandleUserActionTaskStep, "ReceivedCmdHandleUserActionTaskStep",
               CategoryPermission("group_tasks.overview.XY.reload_group_config"),
               {{"action", N}, {"step", N}, {"groupTaskId", S}, {"category", S}, {"groupId", S}, {"taskStepId", S}},
               "resume, undo or repeat a step (grouptasks::HandleUserActionTaskStep)", userActionOnStep),
      Typed<NameArgs>(ReceivedCmdCreateNewUserApiKey, "ReceivedCmdCreateNewUserApiKey", NoPermission(),
                      {{"Name", &NameArgs::Name}}, "create an own API key (administration::CreateNewUserApiKey)",
                      createApiKey),
      Typed<IdArgs>(ReceivedCmdDeleteUserApiKey, "ReceivedCmdDeleteUserApiKey", NoPermission(), {{"Id", &IdArgs::Id}},
                    "delete an own API key (administration::DeleteUserApiKey)", deleteApiKey),
      Typed<GroupArgs>(ReceivedCmdGroupTasksInstallPythonPackages, "ReceivedCmdGroupTasksInstallPythonPackages",
                       CategoryPermission("group_tasks.overview.XY.install_python_packages"),
                       {{"category", &GroupArgs::category}, {"groupId", &GroupArgs::groupId}},
                       "install a group's Python packages (grouptasks::InstallPythonPackages)", installPythonPackages),
      Typed<NoArgs>(
          ReceivedCmdGroupTasksInstallGlobalPythonPackages, "ReceivedCmdGroupTasksInstallGlobalPythonPackages",
          SystemPermission("group_tasks.install_global_python_packages"), {},
          "install the global Python packages (grouptasks::InstallGlobalPythonPackages)", installGlobalPythonPackages),
      Typed<TopicArgs>(ReceivedCmdSubscribeToTopic, "ReceivedCmdSubscribeToTopic", topicPermission(),
                       {{"topic", &TopicArgs::topic}},
                       "subscribe the sending connection to the topic (Registry::SubscribeSocketClientToTopic); a "
                       "refused connection keeps the topic it had",
                       subscribeToTopic),
      Typed<NoArgs>(ReceivedCmdDeleteAllNotifications, "ReceivedCmdDeleteAllNotifications", NoPermission(), {},
                    "delete the own notifications (notification::DeleteAllNotifications)", deleteAllNotifications),
      Typed<NotificationArgs>(ReceivedCmdDeleteOneNotification, "ReceivedCmdDeleteOneNotification", NoPermission(),
                              {{"notificationId", &NotificationArgs::notificationId}},
                              "delete one own notification (notification::DeleteOneNotification)",
                              deleteOneNotification),
      Typed<NoArgs>(ReceivedCmdAdminAreaManageCheckWhichCategoriesAreAvailable,
                    "ReceivedCmdAdminAreaManageCheckWhichCategoriesAreAvailable",
                    SystemPermission("admin_area.manage.check_which_categories_are_available"), {},
                    "bring the categories in line with the groups folder "
                    "(grouptasks::CheckWhichCategoriesAreAvailable)",
                    checkWhichCategoriesAreAvailable),
      Typed<LogManagerArgs>(ReceivedCmdAdminAreaManageAddLogManagerServerConnection,
                            "ReceivedCmdAdminAreaManageAddLogManagerServerConnection",
                            SystemPermission("admin_area.manage.add_log_manager_server_connection"),
                            {{"DisplayName", &LogManagerArgs::DisplayName}, {"Address", &LogManagerArgs::Address}},
                            "add a log manager server connection (administration::AddLogManagerServerConnection)",
                            addLogManagerServerConnection),
      Typed<IdArgs>(ReceivedCmdAdminAreaManageDeleteLogManagerServerConnection,
                    "ReceivedCmdAdminAreaManageDeleteLogManagerServerConnection",
                    SystemPermission("admin_area.manage.remove_log_manager_server_connection"), {{"Id", &IdArgs::Id}},
                    "remove a log manager server connection (administration::DeleteLogManagerServerConnection)",
                    deleteLogManagerServerConnection),
      Typed<CancelArgs>(ReceivedCmdCancelGroupTask, "ReceivedCmdCancelGroupTask",
                        CategoryPermission("group_tasks.overview.XY.new_task"),
                        {{"category", &CancelArgs::category}, {"groupTaskId", &CancelArgs::groupTaskId}},
                        "cancel a group task of that category: a running script is stopped (SIGTERM to its "
                        "process group, SIGKILL 5 s later), the current step and the task get status 3 "
                        "(grouptasks::CancelGroupTask)",
                        cancelGroupTask),
  };
}

}  // namespace

// The table is built on the first call and shared from then on. C++ initialises a local static
// exactly once, even when several threads call at the same moment. It is const and lives until the
// program ends, so a caller may keep the reference.
const CommandTable& InboundCommands() {
  static const CommandTable table = buildTable();
  return table;
}

}  // namespace socketserver
