/*
 * Creates and deletes a user's API keys. Each operation changes the database, then messages the
 * owner's profile pages, then writes the system log.
 */
#include "socketclients/apikeys.hpp"

#include <string_view>

#include "modules/database/database.hpp"
#include "modules/logger/logger.hpp"
#include "base/time.hpp"
#include "base/protocol.hpp"
#include "modules/utils/utils.hpp"
#include "socketclients/socketclients.hpp"

namespace socketclients {
namespace {
constexpr std::string_view kProfileTopic = "/user-profile";
}

void CreateNewUserApiKey(const std::string& userId, const std::string& apiName) {
  auto token = utils::GenerateSession();
  if (!token) return;  // the generator logged why
  database::UserApiKey key;
  key.Id = utils::NewUuid();
  key.Token = *token;
  key.UserId = userId;
  key.Name = apiName;
  key.UsageCount = 0;
  key.CreatedAt = structs::Now();
  (void)database::Insert(database::DB(), key);
  // The empty argument is the ignored session: nobody is excluded, so the page that sent the
  // command is told too.
  SendMessageToUserWithTopic(userId, kProfileTopic, "", utils::SentCmdNewUserApiKeyCreated, database::ToJson(key));
  logger::AddSystemLog("User %s has created an API key", userId);
}

// `apiKey` is the row's id, not its token. Matching on the owner as well means another user's key
// id deletes no row.
void DeleteUserApiKey(const std::string& userId, const std::string& apiKey) {
  (void)database::Delete<database::UserApiKey>(database::DB(), "`id` = ? AND `user_id` = ?", {apiKey, userId});
  SendMessageToUserWithTopic(userId, kProfileTopic, "", utils::SentCmdDeletedUserApiKey, Json(apiKey));
  logger::AddSystemLog("User %s has deleted one of its api keys", userId);
}

}  // namespace socketclients
