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
  if (!router::Permitted(held, res)) return;
  structs::AdminAreaRolesResponse answer;
  answer.Roles = queries::GetAllRoles();
  answer.RolesPermissions = administration::GetAdminAreaRolesPermissions();
  res.json(200, database::DumpJson(structs::ToJson(answer)));
}

}  // namespace api::adminarea
