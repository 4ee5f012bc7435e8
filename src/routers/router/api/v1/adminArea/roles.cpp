/*
 * Builds the role page's data from two reads, the roles and then their permissions, once the
 * caller's permission is confirmed. A refused check or failed read ends the request at that point,
 * so the JSON is only made when both reads succeeded.
 */
#include <string>
#include <vector>

#include "modules/database/database.hpp"
#include "modules/queries/queries.hpp"
#include "modules/structs/requests.hpp"
#include "modules/systempermissions/systempermissions.hpp"
#include "routers/router/api/v1/adminArea/adminarea.hpp"
#include "modules/administration/roles.hpp"

namespace api::adminarea {

void GetRoles(const router::Context& ctx, platform::http::Request&, platform::http::Response& res) {
  const auto held = systempermissions::CheckOnePermission(ctx.caller.userId, administration::RolesPagePermissions());
  // Permitted and Readable fill in the response themselves when they return false, so returning is
  // all that is left to do.
  if (!router::Permitted(held, res)) return;
  auto roles = queries::GetAllRoles();
  if (!router::Readable(roles, res, "Failed to read the roles")) return;
  auto permissions = administration::GetAdminAreaRolesPermissions();
  if (!router::Readable(permissions, res, "Failed to read the permissions of the roles")) return;

  structs::AdminAreaRolesResponse answer;
  answer.Roles = std::move(*roles);
  answer.RolesPermissions = std::move(*permissions);
  res.json(200, database::DumpJson(structs::ToJson(answer)));
}

}  // namespace api::adminarea
