#pragma once
// Deliveries whose receivers depend on stored rows: the users of a role, the holders of a permission.
// Each reads the receivers' ids from the database, then hands them to a plain delivery of the Outbox. A
// failed read reaches nobody. Any thread.
#include <string_view>

#include "modules/database/records.hpp"
#include "socketclients/outbox.hpp"

namespace receivers {

using socketclients::Json;
using socketclients::Outbox;

// Every connection whose user has that role as stored now (one read of the role's users per call).
void SendMessageToUsersByRoleId(database::Database& db, Outbox& outbox, std::string_view roleId, int cmd,
                                const Json& body);

// Every connection on the topic whose user's role holds the permission (the master role holds every
// one). Nobody on the topic: nothing is read.
void BroadcastMessageToUsersWithPermissionAndTopic(database::Database& db, Outbox& outbox, std::string_view permission,
                                                   std::string_view topic, int cmd, const Json& body);

}  // namespace receivers
