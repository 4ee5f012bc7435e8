#pragma once
// Presence and session lists: which users are online and which of their sessions have an open page,
// told to the clients through the Outbox (SentCmdUpdateConnectedUsers, SentCmdUpdateUsers,
// SentCmdUpdateUserSessions), and the stored session and user rows that opening and closing a /ws
// connection reads and writes. A list whose read failed is reported, never taken for "nothing found";
// a message whose body could not be read is logged and not sent. Any thread unless said otherwise.
#include <string>

#include "base/caller.hpp"
#include "base/clock.hpp"
#include "base/result.hpp"
#include "modules/database/records.hpp"
#include "modules/structs/requests.hpp"
#include "socketclients/outbox.hpp"

namespace presence {

using database::Database;
using socketclients::Outbox;

// ---- Stored rows.

// The session with that stored id; NotFound when there is none, Database when it cannot be read.
base::Result<database::UserSession> FindSession(Database& db, const std::string& id);
// The user with that id, with its Id, LastOnline and Deactivated read only; errors as FindSession.
base::Result<database::User> FindUser(Database& db, const std::string& id);

// ---- Presence and session lists.

// SentCmdUpdateConnectedUsers (the connection count) to everyone, then SentCmdUpdateUsers
// {"UserId","ConnectionStatus","LastOnline"} to "/users" with the user's stored LastOnline; the row is
// read only when somebody is on "/users" (and the presence is not sent when it cannot be read).
void UpdateConnectedUsers(Database& db, Outbox& outbox, const std::string& userId);
// The user's sessions (stored order) with ConnectionStatus 1 for those with a connected page. Empty, and
// written as null, when the user has none; otherwise written as an array. The database's error when
// the sessions cannot be read.
base::Result<structs::List<structs::UserSessionSocket>> GetUserSessions(Database& db, const Outbox& outbox,
                                                                        const std::string& userId);
// SentCmdUpdateUserSessions with GetUserSessions(userId) to the user's "/user-profile" connections
// outside the ignored session; the sessions are read only when such a connection exists, and nothing
// is sent when they cannot be read.
void UpdateUserSessionsForUser(Database& db, Outbox& outbox, const std::string& userId,
                               const std::string& ignoredSessionId);
// Deletes all of the user's sessions; a failure is logged and returned.
base::Result<> DeleteAllUserSessions(Database& db, const std::string& userId);
// Close frame 4002 to every connection of the user, then DeleteAllUserSessions. For a user who is
// deleted or deactivated: the connections are closed whatever the delete does.
void CloseAndDeleteAllUserConnections(Database& db, Outbox& outbox, const std::string& userId);

// ---- What the hub does when a connection of a session opens or ends. The hub thread calls these, in
// the order written below; tests of the hub use a fake.
class Presence {
 public:
  virtual ~Presence() = default;
  // True when the session is stored and expired now; false when it is valid or no longer stored (served
  // as valid). The read's error when it failed: the session is neither expired nor valid then.
  virtual base::Result<bool> SessionExpired(const std::string& sessionId) = 0;
  // Deletes the stored session (after its connection was sent 4001).
  virtual void DeleteSession(const std::string& sessionId) = 0;
  // A registered connection of a valid session: the session's last use and expiry move on, everyone
  // gets the connection count and "/users" the user's presence, the user's other sessions' profile
  // pages the session list, and "User %v has come online" is shipped.
  virtual void CameOnline(const base::Caller& caller) = 0;
  // An identified connection ended: the user's LastOnline is now, then the session list, the count and
  // the presence as above, and "User %s has gone offline".
  virtual void WentOffline(const base::Caller& caller) = 0;
};

// The production Presence, on the stored rows. `db`, `outbox` and `clock` must outlive it.
class StoredPresence final : public Presence {
 public:
  StoredPresence(Database& db, Outbox& outbox, base::Clock& clock) : db_(db), outbox_(outbox), clock_(clock) {}

  base::Result<bool> SessionExpired(const std::string& sessionId) override;
  void DeleteSession(const std::string& sessionId) override;
  void CameOnline(const base::Caller& caller) override;
  void WentOffline(const base::Caller& caller) override;

 private:
  Database& db_;
  Outbox& outbox_;
  base::Clock& clock_;
};

}  // namespace presence
