#include "modules/presence/presence.hpp"

#include <chrono>
#include <utility>

#include "base/protocol.hpp"
#include "modules/database/database.hpp"
#include "modules/logger/logger.hpp"
#include "modules/presence/session_cache.hpp"
#include "modules/utils/constants.hpp"

namespace presence {

using socketclients::Json;

base::Result<database::UserSession> FindSession(Database& db, const std::string& id) {
  return database::First<database::UserSession>(db, "`id` = ?", {id});
}

base::Result<database::User> FindUser(Database& db, const std::string& id) {
  return database::FirstColumns<database::User>(db, {"id", "last_online", "deactivated"}, "`id` = ?", {id});
}

void UpdateConnectedUsers(Database& db, Outbox& outbox, const std::string& userId) {
  outbox.BroadcastMessage(utils::SentCmdUpdateConnectedUsers, Json(outbox.CountSocketClients()));
  outbox.BroadcastMessageToTopic("/users", utils::SentCmdUpdateUsers, [&] {
    auto user = FindUser(db, userId);
    if (!user && !user.error().notFound()) {
      logger::Error("Failed to read the last online time of user %s: %s", userId, user.error().message);
      return socketclients::NoMessage();
    }
    const bool online = outbox.IsUserConnected(userId);
    Json body = Json::object();
    body["UserId"] = userId;
    body["ConnectionStatus"] = online ? utils::ConnectionStateOnline : utils::ConnectionStateOffline;
    body["LastOnline"] = structs::FormatRfc3339(user ? user->LastOnline : structs::ZeroTime());
    return body;
  });
}

base::Result<structs::List<structs::UserSessionSocket>> GetUserSessions(Database& db, const Outbox& outbox,
                                                                        const std::string& userId) {
  auto read = database::Find<database::UserSession>(db, "`user_id` = ?", {userId});
  if (!read) return base::Fail(std::move(read.error()));
  const std::vector<database::UserSession>& rows = *read;
  const auto connected = outbox.ConnectedSessionIds();

  structs::List<structs::UserSessionSocket> out;
  out.present = !rows.empty();
  out.reserve(rows.size());
  for (const auto& row : rows) {
    out.push_back(structs::UserSessionSocket{
        row.IdForDeletion, row.UserAgent,
        connected.contains(row.Id) ? utils::ConnectionStateOnline : utils::ConnectionStateOffline, row.LastUsed,
        row.ExpiresAt});
  }
  return out;
}

void UpdateUserSessionsForUser(Database& db, Outbox& outbox, const std::string& userId,
                               const std::string& ignoredSessionId) {
  outbox.SendMessageToUserWithTopic(userId, "/user-profile", ignoredSessionId, utils::SentCmdUpdateUserSessions,
                                    [&] {
                                      auto sessions = GetUserSessions(db, outbox, userId);
                                      if (!sessions) {
                                        logger::Error("Failed to read the sessions of user %s: %s", userId,
                                                      sessions.error().message);
                                        return socketclients::NoMessage();
                                      }
                                      return structs::ToJson(*sessions);
                                    });
}

base::Result<> DeleteAllUserSessions(Database& db, const std::string& userId) {
  auto deleted = database::Delete<database::UserSession>(db, "`user_id` = ?", {userId});
  // Dropped whatever the delete did: the callers also deactivate or delete the user, which the next
  // read of a row left behind sees.
  Sessions().dropUser(userId);
  if (!deleted) {
    logger::Error("Failed to delete the sessions of user %s: %s", userId, deleted.error().message);
    return base::Fail(std::move(deleted.error()));
  }
  return {};
}

void CloseAndDeleteAllUserConnections(Database& db, Outbox& outbox, const std::string& userId) {
  outbox.CloseAllUserConnections(userId);
  // The connections were told their session ended whatever the delete does: the user is gone or
  // deactivated. A session row left behind by a failed delete still expires, and the next admission
  // with it is checked again.
  (void)DeleteAllUserSessions(db, userId);
}

// ---- StoredPresence ------------------------------------------------------------------------------

base::Result<bool> StoredPresence::SessionExpired(const std::string& sessionId) {
  auto session = FindSession(db_, sessionId);
  if (!session) {
    if (session.error().notFound()) return false;
    return base::Fail(std::move(session.error()));
  }
  return clock_.now() > session->ExpiresAt;
}

void StoredPresence::DeleteSession(const std::string& sessionId) {
  // Left unchecked on purpose: the connection was already refused, and a row the delete missed is
  // expired and refused again at its next use.
  (void)database::Delete<database::UserSession>(db_, "`id` = ?", {sessionId});
  Sessions().drop(sessionId);
}

void StoredPresence::CameOnline(const base::Caller& caller) {
  const auto now = clock_.now();
  // Left unchecked on purpose: a session whose last use could not be moved on is still valid, and its
  // row may be gone already (deleted between admission and registration), which changes no row.
  (void)database::UpdateColumns<database::UserSession>(
      db_, {{"last_used", now}, {"expires_at", now + std::chrono::seconds(utils::SessionExpiresAtTime)}}, "`id` = ?",
      {caller.sessionId});
  // The HTTP check reads the new expiry at its next use.
  Sessions().drop(caller.sessionId);
  UpdateConnectedUsers(db_, outbox_, caller.userId);
  UpdateUserSessionsForUser(db_, outbox_, caller.userId, caller.sessionId);
  logger::AddSystemLog("User %v has come online", caller.userId);
}

void StoredPresence::WentOffline(const base::Caller& caller) {
  // Left unchecked on purpose: presence is reported either way, and LastOnline is only a display value
  // (the record layer adds updated_at itself).
  (void)database::UpdateColumns<database::User>(db_, {{"last_online", clock_.now()}}, "`id` = ?", {caller.userId});
  UpdateUserSessionsForUser(db_, outbox_, caller.userId, caller.sessionId);
  UpdateConnectedUsers(db_, outbox_, caller.userId);
  logger::AddSystemLog("User %s has gone offline", caller.userId);
}

}  // namespace presence
