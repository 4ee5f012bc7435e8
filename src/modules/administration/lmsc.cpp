/*
 * Adds and removes log manager server entries in the database and tells the open pages about it.
 * Both operations follow the same path: change the table, stop with an error log if that failed,
 * then broadcast through announce and write a system log line. Keeping the broadcast after the
 * database call means pages are not told of a change that was not stored.
 */
#include "modules/administration/lmsc.hpp"

#include "base/protocol.hpp"
#include "base/time.hpp"
#include "modules/database/database.hpp"
#include "modules/logger/logger.hpp"
#include "modules/utils/utils.hpp"

namespace administration {
namespace {

using socketclients::Json;

void announce(socketclients::Outbox& outbox, int cmd, const Json& body) {
  outbox.BroadcastMessageToTopic("/admin-area/manage", cmd, body);
  outbox.BroadcastMessageToTopic("/consoles", cmd, body);
}

}  // namespace

void AddLogManagerServerConnection(socketclients::Outbox& outbox, const base::Caller& caller,
                                   const std::string& displayName, const std::string& address) {
  database::LogManagerServerConnection entry;
  entry.Id = utils::NewUuid();
  entry.DisplayName = displayName;
  entry.Address = address;
  entry.CreatedAt = structs::Now();
  if (auto stored = database::Insert(database::DB(), entry); !stored) {
    logger::Error("Failed to add log manager server connection %s: %s", displayName, stored.error().message);
    return;
  }
  // Sends the same `entry` that was inserted, so pages receive the id generated above, which a
  // later delete needs.
  announce(outbox, utils::SentCmdAdminAreaManageLogManagerServerConnectionAdded, database::ToJson(entry));
  logger::AddSystemLog("User %s has added log manager server connection with id %s, display name %s and address %s",
                       caller.userId, entry.Id, displayName, address);
}

void DeleteLogManagerServerConnection(socketclients::Outbox& outbox, const base::Caller& caller,
                                      const std::string& id) {
  // This tests whether the statement failed, not whether a row was removed; an unknown id still
  // goes on to the broadcast.
  if (auto deleted = database::Delete<database::LogManagerServerConnection>(database::DB(), "`id` = ?", {id});
      !deleted) {
    logger::Error("Failed to remove log manager server connection %s: %s", id, deleted.error().message);
    return;
  }
  announce(outbox, utils::SentCmdAdminAreaManageLogManagerServerConnectionRemoved, Json(id));
  logger::AddSystemLog("User %s has removed log manager server connection with id %s", caller.userId, id);
}

}  // namespace administration
