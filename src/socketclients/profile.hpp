#pragma once
// A user's own account changes (command 6). Hub thread.
#include <string>

#include <nlohmann/json.hpp>

namespace socketclients {

// `changes`: optional "username", "email", "oldPassword", "newPassword" (the passwords standard
// Base64). A taken name (Result 0), a taken address (Result 1), an undecodable password, an old
// password of invalid length or a wrong old password (Result 2) are answered with message 18 to the
// sending session and store nothing. A password change closes every connection of the user with 4002
// and deletes the sessions; a name or address change is sent as message 18 to the sender, then to
// every other connection.
void UpdateUserProfile(const std::string& userId, const std::string& sessionId, const nlohmann::json& changes);

}  // namespace socketclients
