#pragma once
// User administration (the hub runs these for ReceivedCmdAllUsersUpdateUserRole ..
// ReceivedCmdAllUsersUserDeactivation) and the availability checks that profile changes share. A
// change whose write fails is logged and neither announced nor followed by closing connections. The
// operations run on the hub thread; the checks may run on any thread.
#include <nlohmann/json.hpp>
#include <string>

#include "base/caller.hpp"
#include "socketclients/outbox.hpp"

namespace administration {

using socketclients::Outbox;

// True when no user has this user name (compared under the column's collation). A failed read counts
// as taken.
bool isUsernameAvailable(const std::string& username);
// True when no user has this address; the empty address is always available. A failed read counts as
// taken.
bool isEmailAvailable(const std::string& email);

// `body`: "Username", "Email", "Password" (standard Base64), "RoleId", all strings. A taken name or
// address is answered with SentCmdAllUsersNewUserCreated {"Result": 0 or 1} to the sending session; a
// stored user is announced with SentCmdAllUsersNewUserCreated to "/users". Other refusals send nothing
// (console error, password never logged).
void AllUsersCreateNewUser(Outbox& outbox, const base::Caller& caller, const nlohmann::json& body);
// Removes the row, then the avatar file and the sessions, releases one scanner the user held, closes
// the user's sockets with 4002, then sends SentCmdAllUsersUserDeleted to "/users".
void AllUsersDeleteUser(Outbox& outbox, const base::Caller& caller, const std::string& userId);
// Stores the flag (false too); true also ends every connection and session of the user.
// SentCmdAllUsersUserDeactivation to "/users".
void AllUsersUserDeactivation(Outbox& outbox, const base::Caller& caller, const std::string& userId, bool deactivate);
// Stores the role and sends SentCmdAllUsersUserRoleUpdated to the user's connections (with
// "Permissions") and to "/users" except the user's connections.
void UpdateUserRole(Outbox& outbox, const base::Caller& caller, const std::string& userId, const std::string& roleId);

}  // namespace administration
