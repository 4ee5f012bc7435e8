#pragma once
// The role page's data.
#include "platform/http.hpp"

namespace api::adminarea {

// GET /v1/adminarea/roles: 200 {"Roles", "RolesPermissions"} for a caller holding at least one of the
// four role permissions, else 401.
void GetRoles(platform::http::Request& req, platform::http::Response& res);

}  // namespace api::adminarea
