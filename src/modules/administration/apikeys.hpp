#pragma once
// A user's own API keys (the hub runs these for ReceivedCmdCreateNewUserApiKey and
// ReceivedCmdDeleteUserApiKey). Hub thread. The list of a user's keys is queries::GetUserApiKeys.
#include <string>

#include "base/caller.hpp"
#include "socketclients/outbox.hpp"

namespace administration {

// Stores a key with a fresh token and sends it as SentCmdNewUserApiKeyCreated to the owner's
// "/user-profile" pages. A token generation or store failure sends nothing.
void CreateNewUserApiKey(socketclients::Outbox& outbox, const base::Caller& caller, const std::string& apiName);
// Deletes the key only when it belongs to the caller; SentCmdDeletedUserApiKey with the id follows
// whether or not it did, unless the delete failed.
void DeleteUserApiKey(socketclients::Outbox& outbox, const base::Caller& caller, const std::string& apiKey);

}  // namespace administration
