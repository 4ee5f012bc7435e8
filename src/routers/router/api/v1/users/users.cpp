#include "routers/router/api/v1/users/users.hpp"

#include <string>

#include "modules/database/database.hpp"
#include "modules/queries/queries.hpp"
#include "modules/structs/requests.hpp"

namespace api::users {

void GetUsers(const router::Context& ctx, platform::http::Request&, platform::http::Response& res) {
  const std::string& caller = ctx.caller.userId;
  auto user = database::FirstColumns<database::User>(database::DB(), {"role_id"}, "`id` = ?", {caller});

  structs::UsersResponse answer;
  answer.RoleId = user ? user->RoleId : std::string();
  answer.Users = queries::GetAllUsers(ctx.outbox);
  answer.Roles = queries::GetAllRoles();
  res.json(200, database::DumpJson(structs::ToJson(answer)));
}

}  // namespace api::users
