#pragma once
// The user list with roles.
#include "platform/http.hpp"
#include "routers/router/context.hpp"

namespace api::users {

// GET /v1/users: 200 {"RoleId" (the caller's role), "Users", "Roles"}; 503 with "Retry-After" when any
// of them cannot be read.
void GetUsers(const router::Context& ctx, platform::http::Request& req, platform::http::Response& res);

}  // namespace api::users
