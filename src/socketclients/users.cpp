/*
 * Carries out user administration: create, delete, deactivate and assign a role. The operations
 * change the database first, then tell the clients on the "/users" topic, and end with a system
 * log line naming the acting user. Creation has to pass a chain of checks before that, and a
 * refusal there ends it with nothing stored. Deletion and deactivation also close the user's
 * connections before the broadcast. Nothing is remembered between calls; the database holds the
 * state.
 */
#include "socketclients/users.hpp"

#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include "base/base64.hpp"
#include "base/protocol.hpp"
#include "base/time.hpp"
#include "modules/config/config.hpp"
#include "modules/database/database.hpp"
#include "modules/logger/logger.hpp"
#include "modules/queries/queries.hpp"
#include "modules/structs/socket.hpp"
#include "modules/utils/constants.hpp"
#include "modules/utils/files.hpp"
#include "modules/utils/utils.hpp"
#include "socketclients/socketclients.hpp"

namespace socketclients {
namespace {

constexpr std::string_view kUsersTopic = "/users";

// The column name becomes part of the SQL text, as a placeholder can stand for a value but not for
// a name. It must therefore be a literal from the code, as in both callers, while `value` may come
// from a client. An empty count, from a failed read, gives false.
bool columnValueFree(std::string_view column, const std::string& value) {
  const std::string where = "`" + std::string(column) + "` = ?";
  auto count = database::Count<database::User>(database::DB(), where, {value});
  return count && *count == 0;
}

std::string redacted(const nlohmann::json& body) { return utils::MarshalJson(structs::RedactPasswords(body)); }

}  // namespace

bool isUsernameAvailable(const std::string& username) { return columnValueFree("username", username); }

// The empty address skips the query, so any number of users can go without one.
bool isEmailAvailable(const std::string& email) { return email.empty() || columnValueFree("email", email); }

void AllUsersCreateNewUser(const std::string& actingUserId, const std::string& sessionId,
                           const nlohmann::json& body) {
  // All four keys are tested before the first body[...] below: on a const json, operator[] with a
  // missing key is undefined behaviour, and get<std::string>() throws on another type.
  for (const char* key : {"Username", "Email", "Password", "RoleId"}) {
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) {
      logger::Error("Invalid body provided for user creation: %v", redacted(body));
      return;
    }
    if (!it->is_string()) {
      logger::Error("Ignoring user creation: \"%s\" is not a string", key);
      return;
    }
  }
  const std::string username = body["Username"].get<std::string>();
  const std::string email = body["Email"].get<std::string>();
  const std::string roleId = body["RoleId"].get<std::string>();

  // size() counts bytes, not characters, so a UTF-8 "é" counts as two.
  if (username.size() < utils::MinUsername || username.size() > utils::MaxUsername) {
    logger::Error("Invalid username length: %s", username);
    return;
  }
  if (!isUsernameAvailable(username)) {
    SendMessageOnlyToSessionId(sessionId, utils::SentCmdAllUsersNewUserCreated, Json{{"Result", 0}});
    return;
  }
  if (!isEmailAvailable(email)) {
    SendMessageOnlyToSessionId(sessionId, utils::SentCmdAllUsersNewUserCreated, Json{{"Result", 1}});
    return;
  }
  // The hash is made from the decoded bytes, not from the Base64 text, so whatever checks a
  // password later must decode it first too.
  auto password = base::Base64Decode(body["Password"].get<std::string>());
  if (!password) {
    logger::Error("Failed to decode base64 password, err: %s", "illegal base64 data");
    return;
  }
  auto hash = utils::HashPassword(*password);
  if (!hash) {
    logger::Error("Failed to generate password: %s", hash.error());
    return;
  }

  database::User user;
  user.Id = utils::NewUuid();
  user.RoleId = roleId;
  user.Username = username;
  user.Email = email;
  user.Password = *hash;
  user.CreatedAt = structs::Now();
  (void)database::Insert(database::DB(), user);

  // The message goes to every subscriber of the topic, so it leaves out the address and the hash.
  // A new user has no connection yet, hence the fixed offline status.
  BroadcastMessageToTopic(kUsersTopic, utils::SentCmdAllUsersNewUserCreated,
                          Json{{"Id", user.Id},
                               {"Username", user.Username},
                               {"RoleId", user.RoleId},
                               {"ConnectionStatus", utils::ConnectionStateOffline},
                               {"Deactivated", false}});
  logger::AddSystemLog("User %s has created the user %s with the assigned role %s", actingUserId, user.Id, roleId);
}

void AllUsersDeleteUser(const std::string& actingUserId, const std::string& userId) {
  auto& db = database::DB();
  // The avatar name has to be read before the row is deleted, as it is stored nowhere else in this
  // function.
  auto user = database::FirstColumns<database::User>(db, {"avatar"}, "`id` = ?", {userId});
  if (user && utils::IsPlainFileName(user->Avatar)) {
    // With an error_code, remove reports failure without throwing, so a missing or locked file
    // does not stop the deletion.
    std::error_code ignored;
    std::filesystem::remove(config::Cfg.FolderPaths.PublicStatic + "avatars/" + user->Avatar, ignored);
  }
  (void)database::Delete<database::User>(db, "`id` = ?", {userId});
  (void)database::Delete<database::UserSession>(db, "`user_id` = ?", {userId});

  // An empty id would match the free scanners, which are not the user's.
  std::string scannerId;
  if (!userId.empty()) {
    auto scanner = database::FirstColumns<database::Scanner>(db, {"id"}, "`used_by_user_id` = ?", {userId});
    if (scanner) {
      scannerId = scanner->Id;
      (void)database::UpdateColumn<database::Scanner>(db, "used_by_user_id", std::string(), "`id` = ?", {scannerId});
    }
  }
  // The session rows are deleted before the sockets are closed, so a client that reconnects at
  // once does not find its old session. Without a scanner, "ScannerId" goes out as an empty
  // string.
  CloseAndDeleteAllUserConnections(userId);
  BroadcastMessageToTopic(kUsersTopic, utils::SentCmdAllUsersUserDeleted,
                          Json{{"UserId", userId}, {"ScannerId", scannerId}});
  logger::AddSystemLog("User %s has deleted the user %s", actingUserId, userId);
}

void AllUsersUserDeactivation(const std::string& actingUserId, const std::string& userId, bool deactivate) {
  (void)database::UpdateColumn<database::User>(database::DB(), "deactivated", deactivate, "`id` = ?", {userId});
  // Reactivating leaves connections alone. The flag is written first, so it is already in place
  // when a client that was cut off comes back.
  if (deactivate) CloseAndDeleteAllUserConnections(userId);
  BroadcastMessageToTopic(kUsersTopic, utils::SentCmdAllUsersUserDeactivation,
                          Json{{"UserId", userId}, {"Deactivated", deactivate}});
  logger::AddSystemLog("User %s has changed the deactivation status of user %s to %v", actingUserId, userId,
                       deactivate);
}

void UpdateUserRole(const std::string& actingUserId, const std::string& userId, const std::string& roleId) {
  (void)database::UpdateColumn<database::User>(database::DB(), "role_id", roleId, "`id` = ?", {userId});
  const auto permissions = queries::GetPermissionsByRoleId(roleId);
  // The user's own clients need the permission list to adapt to the new role. A role without
  // permissions is sent as null, not as an empty array, so a client must accept both forms.
  SendMessageToUser(userId, "", utils::SentCmdAllUsersUserRoleUpdated,
                    Json{{"UserId", userId},
                         {"RoleId", roleId},
                         {"Permissions", permissions.empty() ? Json(nullptr) : Json(permissions)}});
  // The user is left out here, having just received the fuller message of the same number.
  BroadcastMessageToTopicExceptUserId(kUsersTopic, userId, utils::SentCmdAllUsersUserRoleUpdated,
                                      Json{{"UserId", userId}, {"RoleId", roleId}});
  logger::AddSystemLog("User %s has assigned the role %s to %s", actingUserId, roleId, userId);
}

}  // namespace socketclients
