/*
 * Turns an API key into its stored form and a stored token into the short form for lists, and
 * creates and deletes the keys of a user. StoredApiKeyToken serves both creation and the start-up
 * conversion, and IsStoredApiKeyToken must accept whatever it builds, so the two have to change
 * together. Creation and deletion write to the database first and message the user's pages only
 * once that has succeeded. HashClearApiKeys can be run again after a failure, because it passes
 * over tokens already converted.
 */
#include "modules/administration/apikeys.hpp"

#include "base/protocol.hpp"
#include "base/sha256.hpp"
#include "base/time.hpp"
#include "modules/logger/logger.hpp"
#include "modules/utils/utils.hpp"

namespace administration {
namespace {

constexpr std::string_view kProfileTopic = "/user-profile";
constexpr std::size_t kShownBytes = 8;
constexpr std::size_t kDigestBytes = 64;
constexpr std::string_view kEllipsis = "\u2026";

// The first 8 bytes of `text`, shortened so that no UTF-8 sequence is cut in half.
std::string_view leading(std::string_view text) {
  if (text.size() <= kShownBytes) return text;
  // `text[end]` is the first byte left out, and it exists because the text is longer than 8 bytes.
  // While it is a continuation byte the cut moves back: after 7 ASCII letters and a 3-byte
  // character, `end` goes from 8 to 7 and the whole character is dropped.
  std::size_t end = kShownBytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

bool isLowerHex(std::string_view text) {
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

std::string StoredApiKeyToken(std::string_view key) {
  std::string stored(leading(key));
  stored += ':';
  stored += base::Sha256Hex(key);
  return stored;
}

bool IsStoredApiKeyToken(std::string_view token) {
  // The prefix may be 0 to 8 bytes, so a stored token has 65 to 73. The lower bound also keeps the
  // subtraction below from wrapping around.
  if (token.size() < kDigestBytes + 1 || token.size() > kShownBytes + 1 + kDigestBytes) return false;
  // Counted from the end, since the prefix varies in length and may itself contain a colon.
  const std::size_t colon = token.size() - kDigestBytes - 1;
  return token[colon] == ':' && isLowerHex(token.substr(colon + 1));
}

std::string ShownApiKeyToken(std::string_view token) {
  const std::string_view shown =
      IsStoredApiKeyToken(token) ? token.substr(0, token.size() - kDigestBytes - 1) : leading(token);
  return std::string(shown) + std::string(kEllipsis);
}

void CreateNewUserApiKey(socketclients::Outbox& outbox, const base::Caller& caller, const std::string& apiName) {
  auto token = utils::GenerateSession();
  if (!token) return;  // the generator logged why
  database::UserApiKey key;
  key.Id = utils::NewUuid();
  key.Token = StoredApiKeyToken(*token);
  key.UserId = caller.userId;
  key.Name = apiName;
  key.UsageCount = 0;
  key.CreatedAt = structs::Now();
  if (auto stored = database::Insert(database::DB(), key); !stored) {
    logger::Error("Failed to create an API key of user %s: %s", caller.userId, stored.error().message);
    return;
  }
  // The one place the key itself leaves the server.
  database::UserApiKey announced = key;
  // Only this copy gets the clear token; `key` keeps the stored form that was inserted.
  announced.Token = *token;
  outbox.SendMessageToUserWithTopic(caller.userId, kProfileTopic, "", utils::SentCmdNewUserApiKeyCreated,
                                    database::ToJson(announced));
  logger::AddSystemLog("User %s has created an API key", caller.userId);
}

void DeleteUserApiKey(socketclients::Outbox& outbox, const base::Caller& caller, const std::string& apiKey) {
  // The owner is part of the condition, so the id of another user's key matches no row.
  if (auto deleted =
          database::Delete<database::UserApiKey>(database::DB(), "`id` = ? AND `user_id` = ?", {apiKey, caller.userId});
      !deleted) {
    logger::Error("Failed to delete API key %s of user %s: %s", apiKey, caller.userId, deleted.error().message);
    return;
  }
  outbox.SendMessageToUserWithTopic(caller.userId, kProfileTopic, "", utils::SentCmdDeletedUserApiKey,
                                    socketclients::Json(apiKey));
  logger::AddSystemLog("User %s has deleted one of its api keys", caller.userId);
}

base::Result<std::size_t> HashClearApiKeys(database::Database& db) {
  auto keys = database::FindColumns<database::UserApiKey>(db, {"id", "token"});
  if (!keys) {
    logger::Error("Failed to read the API keys to store them by digest: %s", keys.error().message);
    return base::Fail(std::move(keys.error()));
  }
  std::size_t converted = 0;
  for (const database::UserApiKey& key : *keys) {
    if (IsStoredApiKeyToken(key.Token)) continue;
    // Only the value that was read is replaced, so a token is never hashed twice, not even by two
    // servers starting at once.
    auto updated = database::UpdateColumn<database::UserApiKey>(db, "token", StoredApiKeyToken(key.Token),
                                                                "`id` = ? AND `token` = ?", {key.Id, key.Token});
    if (!updated) {
      logger::Error("Failed to store API key %s by digest: %s", key.Id, updated.error().message);
      return base::Fail(std::move(updated.error()));
    }
    // A row that another server converted or a user deleted since the read matches nothing and
    // adds 0.
    converted += *updated;
  }
  if (converted > 0) logger::Info("API keys held in clear, now stored by their digest: %d", converted);
  return converted;
}

}  // namespace administration
