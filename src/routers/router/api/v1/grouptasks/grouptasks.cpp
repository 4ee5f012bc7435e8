/*
 * Serves group tasks to callers who hold the permission for the task's category: listing, showing
 * steps, starting and canceling. The category comes from the route or the body, so that input is
 * parsed before the permission can be checked, and the group task work follows only after both.
 * Starting a task also matches the request against the configured category group and its global
 * inputs before a record is handed to the group task module. The handlers share no state of their
 * own; they work on ctx.groupTasks.
 */
#include "routers/router/api/v1/grouptasks/grouptasks.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "modules/cache/categorygroup.hpp"
#include "modules/database/database.hpp"
#include "modules/grouptasks/http.hpp"
#include "modules/grouptasks/lifecycle.hpp"
#include "modules/logger/logger.hpp"
#include "modules/structs/requests.hpp"
#include "modules/systempermissions/systempermissions.hpp"
#include "modules/utils/utils.hpp"

namespace api::grouptasks {
namespace {

using platform::http::Request;
using platform::http::Response;

// The XY patterns are passed unchanged to CheckXYPermission, with the category as a separate
// argument.
constexpr std::string_view kViewPermission = "group_tasks.overview.XY.view";
constexpr std::string_view kNewTaskPermission = "group_tasks.overview.XY.new_task";
constexpr std::string_view kApiKeysPermission = "user_profile.api_keys";

// Shared by the two reading handlers. On false the response is already filled in.
bool mayView(const std::string& userId, const std::string& category, Response& res) {
  return router::Permitted(systempermissions::CheckXYPermission(userId, std::string(kViewPermission), category), res);
}

// The padded JSON form of an error answer: callback({"err":"..."}); as JavaScript, never sniffed.
void sendPaddedError(Response& res, int status, std::string_view err) {
  nlohmann::ordered_json body = {{"err", std::string(err)}};
  res.setHeader("X-Content-Type-Options", "nosniff");
  // For the error "GroupId not found" the body is callback({"err":"GroupId not found"}); and
  // building it through the JSON library keeps quotes in the text escaped.
  res.send(status, "callback(" + utils::MarshalJson(body) + ");", "text/javascript; charset=utf-8");
}

// 400 with the reason a body could not be read: the field errors of a validation, else the decoder's.
void sendBodyError(Response& res, const utils::ParserError& error) {
  // Field failures exist only when the body was decoded but did not validate; without them the
  // decoder's message and detail are sent instead.
  if (!error.failures.empty()) return res.json(400, database::DumpJson(utils::ToJson(error.failures)));
  nlohmann::ordered_json body = {{"message", error.message}, {"error", error.detail}};
  res.json(400, utils::MarshalJson(body));
}

}  // namespace

void GetGroupTasks(const router::Context& ctx, Request& req, Response& res) {
  structs::GroupTasksRequest params;
  if (utils::ParamsParserHelper(req, params)) return res.sendStatus(400);

  // The permission is checked before the page number is parsed, so a caller without it gets the
  // refusal even when the page is bad.
  if (!mayView(ctx.caller.userId, params.Category, res)) return;

  structs::PageQuery query;
  if (utils::QueryParserHelper(req, query)) return res.sendStatus(400);

  auto page = ::grouptasks::ListGroupTasks(ctx.groupTasks, params.Category, query.Page);
  if (!router::Readable(page, res, "Failed to read the group tasks of category %s", params.Category)) return;
  structs::GroupTasksResponse answer;
  answer.CategoryGroup = ctx.groupTasks.categories.GetCategoryGroupByCategory(params.Category);
  answer.GroupTasks = structs::List<database::GroupTasks>(std::move(page->tasks));
  // Only the tasks were moved out of the page above, so its page count can still be read here.
  answer.TotalPages = page->totalPages;
  res.json(200, database::DumpJson(structs::ToJson(answer)));
}

void GetGroupTaskSteps(const router::Context& ctx, Request& req, Response& res) {
  structs::GroupTaskStepsRequest params;
  if (utils::ParamsParserHelper(req, params)) return res.sendStatus(400);

  if (!mayView(ctx.caller.userId, params.Category, res)) return;

  // The steps are read by task id alone; the category in the path plays no part in this read,
  // which is why it is compared afterwards.
  const auto answer = ::grouptasks::GetGroupTaskSteps(ctx.groupTasks, params.GroupTaskId);
  if (!answer) {
    logger::Error("Failed to read the steps of groupTaskId %s: %s", params.GroupTaskId, answer.error().message);
    return utils::SendUnavailable(res);
  }
  // The view permission was checked for the path's category: a task of another category (or no task)
  // is refused as if the permission were missing.
  if (answer->GroupTask.Category != params.Category) return res.sendStatus(401);

  res.json(200, database::DumpJson(structs::ToJson(*answer)));
}

void StartGroupTask(const router::Context& ctx, Request& req, Response& res) {
  structs::ApiGroupTaskRequest body;
  // Unlike the other handlers, this one keeps the parser's error, because its client is told what
  // was wrong with the body.
  if (auto error = utils::BodyParserHelper(req, body)) return sendBodyError(res, *error);

  const std::string& userId = ctx.caller.userId;
  // Both permissions are required. The || stops at the first refusal, so the second check cannot
  // write over a response that is already filled in.
  if (!router::Permitted(systempermissions::CheckPermission(userId, std::string(kApiKeysPermission)), res) ||
      !router::Permitted(
          systempermissions::CheckXYPermission(userId, std::string(kNewTaskPermission), body.Category), res)) {
    return;
  }

  // This local copy must stay in scope until the end of the handler: the iterator found below
  // points into its Groups.
  const structs::CategoryGroup categoryGroup = ctx.groupTasks.categories.GetCategoryGroupByCategory(body.Category);
  // An empty Category in the result is how an unknown category is recognised.
  if (categoryGroup.Category.empty()) return sendPaddedError(res, 400, "Category not found");

  const auto group = std::find_if(categoryGroup.Groups.begin(), categoryGroup.Groups.end(),
                                  [&](const structs::Group& g) { return g.Id == body.GroupId; });
  if (group == categoryGroup.Groups.end()) return sendPaddedError(res, 400, "GroupId not found");

  // The order of the next checks decides the status. Malformed inputs give 400 even for a group
  // without tasks, an empty group gives 422, and the remaining input error gives 422 as well. The
  // inputs are dereferenced further down, which relies on the last check having returned on an
  // error.
  const auto globalInputs = ::grouptasks::BuildApiGlobalInputs(*group, body.GlobalInputs.text);
  if (!globalInputs && globalInputs.error() == ::grouptasks::GlobalInputsError::Malformed) {
    logger::Error("Failed to unmarshal body global inputs: %v", "not a list of objects with string values");
    return res.sendStatus(400);
  }
  if (group->Tasks.empty()) return res.sendStatus(422);
  if (!globalInputs) return res.sendStatus(422);

  database::GroupTasks groupTask;
  groupTask.Category = body.Category;
  groupTask.GroupId = body.GroupId;
  groupTask.GroupName = group->Name;
  groupTask.Description = body.Description;
  // The count is stored in eight bits, so it is capped first: 300 tasks are recorded as 255, where
  // a bare cast would wrap to 44.
  groupTask.NumberOfSteps = static_cast<std::uint8_t>(std::min<std::size_t>(group->Tasks.size(), 255));
  groupTask.GlobalInputs = *globalInputs;
  // The record is moved into the call and must not be read afterwards.
  if (!::grouptasks::StartGroupTask(ctx.groupTasks, userId, std::move(groupTask))) return res.sendStatus(500);

  res.sendStatus(200);
}

void CancelGroupTask(const router::Context& ctx, Request& req, Response& res) {
  structs::GroupTaskStepsRequest params;
  if (utils::ParamsParserHelper(req, params)) return res.sendStatus(400);
  // Canceling needs the same category permission as starting a task, not the view permission.
  if (!router::Permitted(
          systempermissions::CheckXYPermission(ctx.caller.userId, std::string(kNewTaskPermission), params.Category),
          res)) {
    return;
  }
  switch (::grouptasks::CancelGroupTask(ctx.groupTasks, ctx.caller.userId, params.Category, params.GroupTaskId)) {
    case ::grouptasks::CancelOutcome::Canceled:
      return res.json(200, R"({"status":"ok"})");
    case ::grouptasks::CancelOutcome::NotFound:
      return res.sendStatus(404);
    case ::grouptasks::CancelOutcome::AlreadyEnded:
      return res.sendStatus(409);
    // Leaves the switch for the 500 below; the other outcomes return from inside it.
    case ::grouptasks::CancelOutcome::Failed:
      break;
  }
  res.sendStatus(500);
}

}  // namespace api::grouptasks
