#pragma once
// What the web client loads after login.
#include "platform/http.hpp"
#include "routers/router/context.hpp"

namespace api::user {

// GET /v1/user: 200 {"UserId", "Username", "Avatar", "Permissions", "AvailableCategories", "Users",
// "TotalNotifications"} for the caller (empty fields when the caller's row is gone); 503 with
// "Retry-After" when any of them cannot be read.
void UserInfo(const router::Context& ctx, platform::http::Request& req, platform::http::Response& res);

}  // namespace api::user
