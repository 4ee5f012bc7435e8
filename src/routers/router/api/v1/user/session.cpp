#include "routers/router/api/v1/user/session.hpp"

#include <string>

#include "modules/database/database.hpp"
#include "modules/logger/logger.hpp"
#include "modules/structs/requests.hpp"
#include "modules/utils/utils.hpp"
#include "modules/presence/presence.hpp"
#include "modules/presence/session_cache.hpp"

namespace api::user {

void SignOutSession(const router::Context& ctx, platform::http::Request& req,
                    platform::http::Response& res) {
  structs::UserSignOutSessionRequest params;
  if (utils::ParamsParserHelper(req, params)) return res.sendStatus(400);

  const std::string& caller = ctx.caller.userId;
  // Only the caller's own sessions can be ended: another user's IdForDeletion is answered like an
  // unknown one.
  auto session = database::FirstColumns<database::UserSession>(
      database::DB(), {"id", "user_id"}, "`id_for_deletion` = ? AND `user_id` = ?", {params.IdForDeletion, caller});
  if (!session && !session.error().notFound()) {
    // Not "no such session": the session may well exist, and it still admits.
    logger::Error("Failed to read a session of user %s: %s", caller, session.error().message);
    return utils::SendUnavailable(res);
  }
  if (session && session->UserId == caller) {
    auto deleted = database::Delete<database::UserSession>(database::DB(), "`id` = ?", {session->Id});
    presence::Sessions().drop(session->Id);
    if (!deleted) {
      // The session still admits, so neither its pages nor the profile pages are told it ended.
      logger::Error("Failed to delete session of user %s: %s", caller, deleted.error().message);
      return res.sendStatus(500);
    }
    ctx.outbox.CloseAllUserSessionConnections(session->Id);
    presence::UpdateUserSessionsForUser(database::DB(), ctx.outbox, session->UserId, session->Id);
    logger::AddSystemLog("User %s has logged out one of his account sessions", caller);
  }

  res.json(200, R"({"status":"ok"})");
}

}  // namespace api::user
