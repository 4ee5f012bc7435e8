#include "routers/router/api/v1/user/profile.hpp"

#include <string>

#include "modules/database/database.hpp"
#include "modules/queries/queries.hpp"
#include "modules/structs/requests.hpp"
#include "socketclients/socketclients.hpp"

namespace api::user {

void GetUserProfile(platform::http::Request& req, platform::http::Response& res) {
  const std::string caller(req.local("userId"));
  auto user = database::FirstColumns<database::User>(database::DB(), {"email"}, "`id` = ?", {caller});

  structs::UserProfileResponse answer;
  answer.Email = user ? user->Email : std::string();
  answer.Sessions = socketclients::GetUserSessions(caller);  // null without sessions, as in message 9
  answer.ApiKeys = queries::GetUserApiKeys(caller);
  res.json(200, database::DumpJson(structs::ToJson(answer)));
}

}  // namespace api::user
