#pragma once
// Read operations that the HTTP read endpoints share with the socket side: roles and their
// permissions, the user list with live presence, a user's API keys and notification count. Each is one
// statement; a failed read gives the database's error (kind Database), never an empty result, so that
// callers can tell "none" from "could not read". Any thread.
#include <cstdint>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "modules/database/records.hpp"
#include "modules/structs/requests.hpp"
#include "socketclients/outbox.hpp"

namespace queries {

// The permission names of the role, in the order the database returns its rows.
base::Result<std::vector<std::string>> GetPermissionsByRoleId(const std::string& roleId);

// Every role, in ascending sorting order.
base::Result<std::vector<database::Role>> GetAllRoles();

// Every user, in the order the database returns them, with ConnectionStatus taken from the connections
// as they are now.
base::Result<std::vector<structs::AllUsers>> GetAllUsers(const socketclients::Outbox& outbox);

// The user's API keys with all their fields, in the order the database returns them; each token as
// lists show it (its first 8 characters and "…", administration::ShownApiKeyToken).
base::Result<std::vector<database::UserApiKey>> GetUserApiKeys(const std::string& userId);

// The number of the user's notifications.
base::Result<std::int64_t> GetTotalNotifications(const std::string& userId);

}  // namespace queries
