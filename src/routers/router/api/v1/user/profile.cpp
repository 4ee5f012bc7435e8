#include "routers/router/api/v1/user/profile.hpp"

#include <string>

#include <nlohmann/json.hpp>

#include "modules/database/database.hpp"
#include "modules/queries/queries.hpp"
#include "socketclients/socketclients.hpp"

namespace api::user {

void GetUserProfile(platform::http::Request& req, platform::http::Response& res) {
  const std::string caller(req.local("userId"));
  auto user = database::FirstColumns<database::User>(database::DB(), {"email"}, "`id` = ?", {caller});
  const auto sessions = socketclients::GetUserSessions(caller);
  const auto keys = queries::GetUserApiKeys(caller);

  nlohmann::ordered_json answer;
  answer["Email"] = user ? user->Email : std::string();
  answer["Sessions"] = socketclients::UserSessionsBody(sessions);
  answer["ApiKeys"] = database::ToJson(keys);
  res.json(200, database::DumpJson(answer));
}

}  // namespace api::user
