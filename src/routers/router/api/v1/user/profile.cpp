#include "routers/router/api/v1/user/profile.hpp"

#include <string>
#include <utility>

#include "modules/database/database.hpp"
#include "modules/presence/presence.hpp"
#include "modules/queries/queries.hpp"
#include "modules/structs/requests.hpp"

namespace api::user {

void GetUserProfile(const router::Context& ctx, platform::http::Request&, platform::http::Response& res) {
  const std::string& caller = ctx.caller.userId;
  auto user = database::FirstColumns<database::User>(database::DB(), {"email"}, "`id` = ?", {caller});
  // A user deleted since the access check has no e-mail; a row that could not be read is no answer.
  if (!router::ReadableOrMissing(user, res, "Failed to read user %s", caller)) return;
  auto sessions = presence::GetUserSessions(database::DB(), ctx.outbox, caller);
  if (!router::Readable(sessions, res, "Failed to read the sessions of user %s", caller)) return;
  auto keys = queries::GetUserApiKeys(caller);
  if (!router::Readable(keys, res, "Failed to read the API keys of user %s", caller)) return;

  structs::UserProfileResponse answer;
  answer.Email = user ? user->Email : std::string();
  // null without sessions, as in SentCmdUpdateUserSessions
  answer.Sessions = std::move(*sessions);
  answer.ApiKeys = std::move(*keys);
  res.json(200, database::DumpJson(structs::ToJson(answer)));
}

}  // namespace api::user
