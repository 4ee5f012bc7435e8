#pragma once
// The list of log manager servers shown by the console and management pages (the hub runs these for
// ReceivedCmdAdminAreaManageAddLogManagerServerConnection and
// ReceivedCmdAdminAreaManageDeleteLogManagerServerConnection). Hub thread.
#include <string>

#include "base/caller.hpp"
#include "socketclients/outbox.hpp"

namespace administration {

// Stores a new entry and announces it with SentCmdAdminAreaManageLogManagerServerConnectionAdded to
// "/admin-area/manage", then "/consoles". A failed store is logged and not announced.
void AddLogManagerServerConnection(socketclients::Outbox& outbox, const base::Caller& caller,
                                   const std::string& displayName, const std::string& address);
// Deletes the entry (if any) and announces the id with
// SentCmdAdminAreaManageLogManagerServerConnectionRemoved to the same two topics. A failed delete is
// logged and not announced.
void DeleteLogManagerServerConnection(socketclients::Outbox& outbox, const base::Caller& caller, const std::string& id);

}  // namespace administration
