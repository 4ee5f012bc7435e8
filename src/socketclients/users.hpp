#pragma once
// User administration on the socket side (commands 11-14) and the availability checks that profile
// changes share. The commands run on the hub thread; the checks may run on any thread.
#include <string>

#include <nlohmann/json.hpp>

namespace socketclients {

// True when no user has this user name (compared under the column's collation). A failed read counts
// as taken.
bool isUsernameAvailable(const std::string& username);
// True when no user has this address; the empty address is always available. A failed read counts as
// taken.
bool isEmailAvailable(const std::string& email);

// Command 12. `body`: "Username", "Email", "Password" (standard Base64), "RoleId", all strings. A taken
// name or address is answered with message 26 {"Result": 0 or 1} to the sending session; a stored user
// is announced with message 26 to "/users". Other refusals send nothing (console error, password
// never logged).
void AllUsersCreateNewUser(const std::string& actingUserId, const std::string& sessionId,
                           const nlohmann::json& body);
// Command 13: removes the avatar file, the row and the sessions, releases one scanner the user held,
// closes the user's sockets with 4002, then sends message 27 to "/users".
void AllUsersDeleteUser(const std::string& actingUserId, const std::string& userId);
// Command 14: stores the flag (false too); true also ends every connection and session of the user.
// Message 28 to "/users".
void AllUsersUserDeactivation(const std::string& actingUserId, const std::string& userId, bool deactivate);
// Command 11: stores the role and sends message 23 to the user's connections (with "Permissions") and
// to "/users" except the user's connections.
void UpdateUserRole(const std::string& actingUserId, const std::string& userId, const std::string& roleId);

}  // namespace socketclients
