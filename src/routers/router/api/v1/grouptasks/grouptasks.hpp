#pragma once
// Group task endpoints: a category's tasks page by page, one task with its steps, and starting a task
// with an API key. The caller's user id comes from the access check ("userId"). A permission, task or
// page of tasks that cannot be read is answered 503 with "Retry-After" (utils::SendUnavailable), never
// 401 or an empty list.
#include "modules/grouptasks/runtime.hpp"
#include "platform/http.hpp"
#include "routers/router/context.hpp"

namespace api::grouptasks {

// GET /v1/grouptasks/:category?page=N: 200 {"CategoryGroup","GroupTasks" (5 per page, newest first),
// "TotalPages"}; 401 without "group_tasks.overview.XY.view" for the category; 400 for a bad page.
void GetGroupTasks(const router::Context& ctx, platform::http::Request& req, platform::http::Response& res);

// GET /v1/grouptasks/:category/steps/:groupTaskId: 200 {"GroupTask","GroupTaskSteps"}; 401 without the
// view permission, and when the task (or its absence) does not belong to the path's category.
void GetGroupTaskSteps(const router::Context& ctx, platform::http::Request& req, platform::http::Response& res);

// POST /v1/grouptasks/start {"Category","GroupId","Description","GlobalInputs"}: starts the group task
// and answers 200 "OK". 400 for a bad body, an unknown category or group (padded {"err":...}) and
// malformed global inputs; 401 without "user_profile.api_keys" and the category's new_task
// permission; 422 for a group without tasks or a missing global input; 500 when the task cannot be
// stored (nothing is started then).
void StartGroupTask(const router::Context& ctx, platform::http::Request& req, platform::http::Response& res);

// POST /v1/grouptasks/:category/cancel/:groupTaskId: cancels the task (grouptasks::CancelGroupTask) and
// answers 200 {"status":"ok"}; 401 without the category's new_task permission, 404 when no such task
// is in that category, 409 when it has already ended, 500 when the database failed.
void CancelGroupTask(const router::Context& ctx, platform::http::Request& req, platform::http::Response& res);

}  // namespace api::grouptasks
