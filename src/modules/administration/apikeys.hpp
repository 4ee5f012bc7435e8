#pragma once
// A user's own API keys (the hub runs these for ReceivedCmdCreateNewUserApiKey and
// ReceivedCmdDeleteUserApiKey), and the form their tokens are kept in. The table never holds a usable
// key: `token` stores the key's first 8 characters and the SHA-256 digest of the whole key, the key
// itself is shown once, in the announcement of its creation, and lists show the 8 characters only.
// The list of a user's keys is queries::GetUserApiKeys.
#include <cstddef>
#include <string>
#include <string_view>

#include "base/caller.hpp"
#include "base/result.hpp"
#include "modules/database/database.hpp"
#include "socketclients/outbox.hpp"

namespace administration {

// Stores a key with a fresh token (in its stored form) and sends the key, with the token in full, as
// SentCmdNewUserApiKeyCreated to the owner's "/user-profile" pages. A token generation or store
// failure sends nothing. Hub thread.
void CreateNewUserApiKey(socketclients::Outbox& outbox, const base::Caller& caller, const std::string& apiName);
// Deletes the key only when it belongs to the caller; SentCmdDeletedUserApiKey with the id follows
// whether or not it did, unless the delete failed. Hub thread.
void DeleteUserApiKey(socketclients::Outbox& outbox, const base::Caller& caller, const std::string& apiKey);

// The stored form of a key: its first 8 characters, ":", and the SHA-256 hex digest of the whole key
// (73 characters for a key of 36). The access check looks a presented key up by this text. Pure.
std::string StoredApiKeyToken(std::string_view key);
// True when `token` has the stored form: at most 8 characters, ":", 64 lower-case hex digits. Pure.
bool IsStoredApiKeyToken(std::string_view token);
// A stored token as key lists show it: the key's first 8 characters followed by "…". A token still in
// clear shows no more than its first 8 characters either. Pure.
std::string ShownApiKeyToken(std::string_view token);

// Replaces every token that is not in the stored form (kept in clear by an earlier version) with its
// stored form, logging how many it changed; tokens already stored are left alone, so a second run
// changes nothing. Returns that number, or the first database failure (logged; tokens not reached stay
// as they are). Start-up thread.
base::Result<std::size_t> HashClearApiKeys(database::Database& db);

}  // namespace administration
