#pragma once
// The role page's data.
#include "platform/http.hpp"
#include "routers/router/context.hpp"

namespace api::adminarea {

// GET /v1/adminarea/roles: 200 {"Roles", "RolesPermissions"} for a caller holding at least one of the
// four role permissions, else 401; 503 with "Retry-After" when the caller's permissions, the roles or
// their permissions cannot be read.
void GetRoles(const router::Context& ctx, platform::http::Request& req, platform::http::Response& res);

}  // namespace api::adminarea
