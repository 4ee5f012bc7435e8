/*
 * Answers with the users, the roles and the caller's own role id, read one after another. The
 * first read that fails ends the request, so the lists are sent together or not at all.
 */
#include "routers/router/api/v1/users/users.hpp"

#include <string>

#include "modules/database/database.hpp"
#include "modules/queries/queries.hpp"
#include "modules/structs/requests.hpp"

namespace api::users {

void GetUsers(const router::Context& ctx, platform::http::Request&, platform::http::Response& res) {
  const std::string& caller = ctx.caller.userId;
  auto user = database::FirstColumns<database::User>(database::DB(), {"role_id"}, "`id` = ?", {caller});
  // Only a failed read stops here; a missing row passes, which is why `user` is tested again
  // below.
  if (!router::ReadableOrMissing(user, res, "Failed to read user %s", caller)) return;
  auto users = queries::GetAllUsers(ctx.outbox);
  if (!router::Readable(users, res, "Failed to read the users")) return;
  auto roles = queries::GetAllRoles();
  if (!router::Readable(roles, res, "Failed to read the roles")) return;

  structs::UsersResponse answer;
  answer.RoleId = user ? user->RoleId : std::string();  // empty for a user deleted since the access check
  answer.Users = std::move(*users);
  answer.Roles = std::move(*roles);
  res.json(200, database::DumpJson(structs::ToJson(answer)));
}

}  // namespace api::users
