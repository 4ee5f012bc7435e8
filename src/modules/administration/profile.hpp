#pragma once
// A user's own account changes (the hub runs this for ReceivedCmdUpdateUserProfile). Hub thread.
#include <nlohmann/json.hpp>

#include "base/caller.hpp"
#include "socketclients/outbox.hpp"

namespace administration {

// `changes`: optional "username", "email", "oldPassword", "newPassword" (the passwords standard
// Base64). A taken name (Result 0), a taken address (Result 1), an undecodable password, an old
// password of invalid length or a wrong old password (Result 2) are answered with
// SentCmdUserProfileUpdated to the sending session and store nothing. A password change deletes the
// user's sessions, then closes every connection of the user with 4002; a name or address change is sent
// as SentCmdUserProfileUpdated to the sender, then to every other connection. When the change (or,
// after a password change, the sessions' delete) cannot be stored nothing is sent and nothing is closed
// (one console error).
void UpdateUserProfile(socketclients::Outbox& outbox, const base::Caller& caller, const nlohmann::json& changes);

}  // namespace administration
