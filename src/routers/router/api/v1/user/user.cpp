#include "routers/router/api/v1/user/user.hpp"

#include <string>

#include <nlohmann/json.hpp>

#include "modules/database/database.hpp"
#include "modules/queries/queries.hpp"
#include "socketclients/availablecategories.hpp"

namespace api::user {

void UserInfo(platform::http::Request& req, platform::http::Response& res) {
  const std::string caller(req.local("userId"));
  auto user = database::FirstColumns<database::User>(database::DB(), {"username", "avatar", "role_id"}, "`id` = ?",
                                                     {caller});
  const database::User row = user ? std::move(*user) : database::User{};

  const auto categories = socketclients::GetAvailableCategories(caller);
  const auto permissions = queries::GetPermissionsByRoleId(row.RoleId);
  const auto users = queries::GetAllUsers();
  const auto total = queries::GetTotalNotifications(caller);

  nlohmann::ordered_json answer;
  answer["UserId"] = caller;
  answer["Username"] = row.Username;
  answer["Avatar"] = row.Avatar;
  answer["Permissions"] = nlohmann::ordered_json(permissions);
  // No loaded category is sent as null, as in every other message that carries this list.
  answer["AvailableCategories"] =
      categories.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(categories);
  answer["Users"] = queries::ToJson(users);
  answer["TotalNotifications"] = total;
  res.json(200, database::DumpJson(answer));
}

}  // namespace api::user
