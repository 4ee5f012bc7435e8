#include "modules/administration/apikeys.hpp"

#include <string_view>

#include "base/protocol.hpp"
#include "base/time.hpp"
#include "modules/database/database.hpp"
#include "modules/logger/logger.hpp"
#include "modules/utils/utils.hpp"

namespace administration {
namespace {
constexpr std::string_view kProfileTopic = "/user-profile";
}

void CreateNewUserApiKey(socketclients::Outbox& outbox, const base::Caller& caller, const std::string& apiName) {
  auto token = utils::GenerateSession();
  if (!token) return;  // the generator logged why
  database::UserApiKey key;
  key.Id = utils::NewUuid();
  key.Token = *token;
  key.UserId = caller.userId;
  key.Name = apiName;
  key.UsageCount = 0;
  key.CreatedAt = structs::Now();
  if (auto stored = database::Insert(database::DB(), key); !stored) {
    logger::Error("Failed to create an API key of user %s: %s", caller.userId, stored.error().message);
    return;
  }
  outbox.SendMessageToUserWithTopic(caller.userId, kProfileTopic, "", utils::SentCmdNewUserApiKeyCreated,
                                    database::ToJson(key));
  logger::AddSystemLog("User %s has created an API key", caller.userId);
}

void DeleteUserApiKey(socketclients::Outbox& outbox, const base::Caller& caller, const std::string& apiKey) {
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

}  // namespace administration
