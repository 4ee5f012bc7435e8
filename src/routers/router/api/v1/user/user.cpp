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
  const database::User row = user ? std::move(*user) : database::User{};

  auto categories = ctx.groupTasks.categories.GetAvailableCategories();
  auto permissions = queries::GetPermissionsByRoleId(row.RoleId);
  auto users = queries::GetAllUsers(ctx.outbox);
  const auto total = queries::GetTotalNotifications(caller);

  structs::UserInfoResponse answer;
  answer.UserId = caller;
  answer.Username = row.Username;
  answer.Avatar = row.Avatar;
  answer.Permissions = std::move(permissions);
  // No loaded category goes out as null, as in every other message that carries this list.
  if (!categories.empty()) answer.AvailableCategories = std::move(categories);
  answer.Users = std::move(users);
  answer.TotalNotifications = total;
  res.json(200, database::DumpJson(structs::ToJson(answer)));
}

}  // namespace api::user
