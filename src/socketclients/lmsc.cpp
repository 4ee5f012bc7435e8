/*
 * Maintains the stored list of log manager servers and keeps open pages in step with it. Both
 * operations change the database, hand one message to announce for the two page topics, and finish
 * with a system log entry.
 */
#include "socketclients/lmsc.hpp"

#include "modules/database/database.hpp"
#include "modules/logger/logger.hpp"
#include "base/time.hpp"
#include "base/protocol.hpp"
#include "modules/utils/utils.hpp"
#include "socketclients/socketclients.hpp"

namespace socketclients {
namespace {

// Adding and removing share this function so that both reach the same topics in the same order.
void announce(int cmd, const Json& body) {
  BroadcastMessageToTopic("/admin-area/manage", cmd, body);
  BroadcastMessageToTopic("/consoles", cmd, body);
}

}  // namespace

void AddLogManagerServerConnection(const std::string& userId, const std::string& displayName,
                                   const std::string& address) {
  database::LogManagerServerConnection entry;
  entry.Id = utils::NewUuid();
  entry.DisplayName = displayName;
  entry.Address = address;
  entry.CreatedAt = structs::Now();
  (void)database::Insert(database::DB(), entry);
  announce(utils::SentCmdAdminAreaManageLogManagerServerConnectionAdded, database::ToJson(entry));
  logger::AddSystemLog(
      "User %s has added log manager server connection with id %s, display name %s and address %s", userId,
      entry.Id, displayName, address);
}

void DeleteLogManagerServerConnection(const std::string& userId, const std::string& id) {
  (void)database::Delete<database::LogManagerServerConnection>(database::DB(), "`id` = ?", {id});
  // The body is just the id as a JSON string, while the message for an added entry carries the
  // encoded row.
  announce(utils::SentCmdAdminAreaManageLogManagerServerConnectionRemoved, Json(id));
  logger::AddSystemLog("User %s has removed log manager server connection with id %s", userId, id);
}

}  // namespace socketclients
