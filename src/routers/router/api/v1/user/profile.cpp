#include "routers/router/api/v1/user/profile.hpp"

#include <string>

#include "modules/database/database.hpp"
#include "modules/queries/queries.hpp"
#include "modules/structs/requests.hpp"
#include "modules/presence/presence.hpp"

namespace api::user {

void GetUserProfile(const router::Context& ctx, platform::http::Request&, platform::http::Response& res) {
  const std::string& caller = ctx.caller.userId;
  auto user = database::FirstColumns<database::User>(database::DB(), {"email"}, "`id` = ?", {caller});

  structs::UserProfileResponse answer;
  answer.Email = user ? user->Email : std::string();
  // null without sessions, as in SentCmdUpdateUserSessions
  answer.Sessions = presence::GetUserSessions(database::DB(), ctx.outbox, caller);
  answer.ApiKeys = queries::GetUserApiKeys(caller);
  res.json(200, database::DumpJson(structs::ToJson(answer)));
}

}  // namespace api::user
