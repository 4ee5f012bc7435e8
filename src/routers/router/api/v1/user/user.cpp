/*
 * Gathers the caller's start data from several reads and sends it as one answer. The caller's row
 * is read first, because its role id selects the permissions. A failed read ends the request at
 * once, so the client never gets a partly filled answer.
 */
#include "routers/router/api/v1/user/user.hpp"

#include <string>

#include "modules/cache/categorygroup.hpp"
#include "modules/database/database.hpp"
#include "modules/queries/queries.hpp"
#include "modules/structs/requests.hpp"

namespace api::user {

void UserInfo(const router::Context& ctx, platform::http::Request&, platform::http::Response& res) {
  const std::string& caller = ctx.caller.userId;
  auto user = database::FirstColumns<database::User>(database::DB(), {"username", "avatar", "role_id"}, "`id` = ?",
                                                     {caller});
  // A user deleted since the access check answers with empty fields.
  if (!router::ReadableOrMissing(user, res, "Failed to read user %s", caller)) return;
  // A missing row becomes a default User, so the permission query below still runs, with that
  // default's RoleId.
  const database::User row = user ? std::move(*user) : database::User{};

  auto categories = ctx.groupTasks.categories.GetAvailableCategories();
  auto permissions = queries::GetPermissionsByRoleId(row.RoleId);
  // Readable has already answered when it returns false, so the handler must return without
  // touching `res`.
  if (!router::Readable(permissions, res, "Failed to read the permissions of role %s", row.RoleId)) return;
  auto users = queries::GetAllUsers(ctx.outbox);
  if (!router::Readable(users, res, "Failed to read the users")) return;
  const auto total = queries::GetTotalNotifications(caller);
  if (!router::Readable(total, res, "Failed to count the notifications of user %s", caller)) return;

  structs::UserInfoResponse answer;
  answer.UserId = caller;
  answer.Username = row.Username;
  answer.Avatar = row.Avatar;
  // Taking the value out is valid only because Readable returned true for it above; the same holds
  // for the users and the total.
  answer.Permissions = std::move(*permissions);
  // No loaded category goes out as null, as in every other message that carries this list.
  if (!categories.empty()) answer.AvailableCategories = std::move(categories);
  answer.Users = std::move(*users);
  answer.TotalNotifications = *total;
  res.json(200, database::DumpJson(structs::ToJson(answer)));
}

}  // namespace api::user
