#include "routers/router/api/v1/users/users.hpp"

#include <string>

#include <nlohmann/json.hpp>

#include "modules/database/database.hpp"
#include "modules/queries/queries.hpp"

namespace api::users {

void GetUsers(platform::http::Request& req, platform::http::Response& res) {
  const std::string caller(req.local("userId"));
  auto user = database::FirstColumns<database::User>(database::DB(), {"role_id"}, "`id` = ?", {caller});
  const auto users = queries::GetAllUsers();
  const auto roles = queries::GetAllRoles();

  nlohmann::ordered_json answer;
  answer["RoleId"] = user ? user->RoleId : std::string();
  answer["Users"] = queries::ToJson(users);
  answer["Roles"] = database::ToJson(roles);
  res.json(200, database::DumpJson(answer));
}

}  // namespace api::users
