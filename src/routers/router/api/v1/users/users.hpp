#pragma once
// The user list with roles.
#include "platform/http.hpp"

namespace api::users {

// GET /v1/users: 200 {"RoleId" (the caller's role), "Users", "Roles"}.
void GetUsers(platform::http::Request& req, platform::http::Response& res);

}  // namespace api::users
