#pragma once
// The few rows the socket side reads and writes: sessions and users by id, a user's sessions, the users
// of a role or a permission. Every statement stands alone; a failed read gives "nothing found" and a
// failed write is skipped, as the socket side never reports database errors. Any thread.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "modules/database/records.hpp"
#include "base/time.hpp"

namespace socketclients::store {

// The socket side reads the table records themselves (a user with its id and last_online only).
using SessionRow = database::UserSession;
using UserRow = database::User;

std::optional<SessionRow> FindSession(const std::string& id);
std::optional<UserRow> FindUser(const std::string& id);
// The user's sessions in the order the database returns them.
std::vector<SessionRow> SessionsOfUser(const std::string& userId);
// Ids of the users whose role is `roleId`.
std::vector<std::string> UserIdsWithRole(std::string_view roleId);
// Ids of the users whose role holds `permission`, each once.
std::vector<std::string> UserIdsWithPermission(std::string_view permission);

void TouchSession(const std::string& id, structs::TimePoint lastUsed, structs::TimePoint expiresAt);
void DeleteSession(const std::string& id);
void DeleteSessionsOfUser(const std::string& userId);
void SetUserLastOnline(const std::string& userId, structs::TimePoint when);

}  // namespace socketclients::store
