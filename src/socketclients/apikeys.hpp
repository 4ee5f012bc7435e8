#pragma once
// A user's own API keys (commands 19 and 20). Hub thread. The list of a user's keys is
// queries::GetUserApiKeys.
#include <string>

namespace socketclients {

// Stores a key with a fresh token and sends it as message 30 to the owner's "/user-profile" pages. A
// token generation failure stores and sends nothing.
void CreateNewUserApiKey(const std::string& userId, const std::string& apiName);
// Deletes the key only when it belongs to `userId`; message 31 with the id follows in any case.
void DeleteUserApiKey(const std::string& userId, const std::string& apiKey);

}  // namespace socketclients
