#pragma once
// What the web client loads after login.
#include "platform/http.hpp"
#include "routers/router/context.hpp"

namespace api::user {

// GET /v1/user: 200 {"UserId", "Username", "Avatar", "Permissions", "AvailableCategories", "Users",
// "TotalNotifications"} for the caller. A failed read leaves its fields empty.
void UserInfo(const router::Context& ctx, platform::http::Request& req, platform::http::Response& res);

}  // namespace api::user
