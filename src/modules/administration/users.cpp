/*
 * Creates, deletes and deactivates accounts, assigns their roles, and checks whether names and
 * addresses are free, which the profile update uses too. Each operation writes the account row
 * first and stops when that write fails; only then does it close connections, release a scanner or
 * notify pages. The pages on the users topic get short summaries, while the affected user's own
 * pages are told separately about a new role. When a creation is refused, only a taken name or
 * address is answered to the sender; the other causes end in the log.
 */
#include "modules/administration/users.hpp"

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
#include "modules/presence/presence.hpp"
#include "modules/queries/queries.hpp"
#include "modules/utils/constants.hpp"
#include "modules/utils/files.hpp"
#include "modules/utils/utils.hpp"
#include "socketclients/envelope.hpp"

namespace administration {
namespace {

using socketclients::Json;

constexpr std::string_view kUsersTopic = "/users";

bool columnValueFree(std::string_view column, const std::string& value) {
  // The column name becomes part of the SQL text, so it must be a fixed name from the code, as
  // both callers pass; the value is bound as a parameter.
  const std::string where = "`" + std::string(column) + "` = ?";
  auto count = database::Count<database::User>(database::DB(), where, {value});
  // A failed count reads as taken, so an error blocks the change rather than admit a duplicate.
  return count && *count == 0;
}

// The body may hold a password, so a log line that prints a whole body goes through here.
std::string redacted(const nlohmann::json& body) { return utils::MarshalJson(socketclients::RedactPasswords(body)); }

}  // namespace

bool isUsernameAvailable(const std::string& username) { return columnValueFree("username", username); }

// An empty address is free without a query, so several accounts can have none.
bool isEmailAvailable(const std::string& email) { return email.empty() || columnValueFree("email", email); }

void AllUsersCreateNewUser(Outbox& outbox, const base::Caller& caller, const nlohmann::json& body) {
  for (const char* key : {"Username", "Email", "Password", "RoleId"}) {
    // find() on a value that is not an object returns end(), so a body of another type is refused
    // here too. The loop must cover the keys read below: operator[] on a const object with a
    // missing key is undefined behaviour.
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

  if (username.size() < utils::MinUsername || username.size() > utils::MaxUsername) {
    logger::Error("Invalid username length: %s", username);
    return;
  }
  if (!isUsernameAvailable(username)) {
    // Answers under the command that also announces a new user; the numbers match ProfileResult in
    // profile.cpp, 0 for the name and 1 for the address.
    outbox.SendMessageOnlyToSessionId(caller.sessionId, utils::SentCmdAllUsersNewUserCreated, Json{{"Result", 0}});
    return;
  }
  if (!isEmailAvailable(email)) {
    outbox.SendMessageOnlyToSessionId(caller.sessionId, utils::SentCmdAllUsersNewUserCreated, Json{{"Result", 1}});
    return;
  }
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
  if (auto stored = database::Insert(database::DB(), user); !stored) {
    logger::Error("Failed to create user %s: %s", user.Id, stored.error().message);
    return;
  }

  // Leaves out the address and the password hash. A new account has no connections yet, so it is
  // shown as offline.
  outbox.BroadcastMessageToTopic(kUsersTopic, utils::SentCmdAllUsersNewUserCreated,
                                 Json{{"Id", user.Id},
                                      {"Username", user.Username},
                                      {"RoleId", user.RoleId},
                                      {"ConnectionStatus", utils::ConnectionStateOffline},
                                      {"Deactivated", false}});
  logger::AddSystemLog("User %s has created the user %s with the assigned role %s", caller.userId, user.Id, roleId);
}

void AllUsersDeleteUser(Outbox& outbox, const base::Caller& caller, const std::string& userId) {
  auto& db = database::DB();
  // Read before the delete, since the file name is gone with the row. A failed read only leaves
  // the file behind.
  auto user = database::FirstColumns<database::User>(db, {"avatar"}, "`id` = ?", {userId});
  // The row goes first: when its delete fails the user keeps its avatar, its sessions and its pages.
  if (auto deleted = database::Delete<database::User>(db, "`id` = ?", {userId}); !deleted) {
    logger::Error("Failed to delete user %s: %s", userId, deleted.error().message);
    return;
  }
  // The stored name is joined to a folder path, so it has to be a plain file name: "../x" would
  // point outside the folder.
  if (user && utils::IsPlainFileName(user->Avatar)) {
    // With an error_code, remove() reports a failure without throwing, so a file that cannot be
    // removed does not stop the steps below.
    std::error_code ignored;
    // The setting is joined by plain concatenation, so it has to end in a separator.
    std::filesystem::remove(config::Cfg.FolderPaths.PublicStatic + "avatars/" + user->Avatar, ignored);
  }

  // An empty id would match the free scanners, which are not the user's.
  std::string scannerId;
  if (!userId.empty()) {
    auto scanner = database::FirstColumns<database::Scanner>(db, {"id"}, "`used_by_user_id` = ?", {userId});
    if (scanner) {
      // A scanner that could not be released is not announced as free.
      auto released =
          database::UpdateColumn<database::Scanner>(db, "used_by_user_id", std::string(), "`id` = ?", {scanner->Id});
      if (released) {
        scannerId = scanner->Id;
      } else {
        logger::Error("Failed to release scanner %s of user %s: %s", scanner->Id, userId, released.error().message);
      }
    }
  }
  presence::CloseAndDeleteAllUserConnections(db, outbox, userId);
  // An empty "ScannerId" means that no scanner was released.
  outbox.BroadcastMessageToTopic(kUsersTopic, utils::SentCmdAllUsersUserDeleted,
                                 Json{{"UserId", userId}, {"ScannerId", scannerId}});
  logger::AddSystemLog("User %s has deleted the user %s", caller.userId, userId);
}

void AllUsersUserDeactivation(Outbox& outbox, const base::Caller& caller, const std::string& userId, bool deactivate) {
  auto& db = database::DB();
  if (auto stored = database::UpdateColumn<database::User>(db, "deactivated", deactivate, "`id` = ?", {userId});
      !stored) {
    logger::Error("Failed to change the deactivation status of user %s: %s", userId, stored.error().message);
    return;
  }
  // Ends connections only when switching off; switching back on just stores the flag and announces
  // it.
  if (deactivate) presence::CloseAndDeleteAllUserConnections(db, outbox, userId);
  outbox.BroadcastMessageToTopic(kUsersTopic, utils::SentCmdAllUsersUserDeactivation,
                                 Json{{"UserId", userId}, {"Deactivated", deactivate}});
  logger::AddSystemLog("User %s has changed the deactivation status of user %s to %v", caller.userId, userId,
                       deactivate);
}

void UpdateUserRole(Outbox& outbox, const base::Caller& caller, const std::string& userId, const std::string& roleId) {
  if (auto stored = database::UpdateColumn<database::User>(database::DB(), "role_id", roleId, "`id` = ?", {userId});
      !stored) {
    logger::Error("Failed to assign role %s to user %s: %s", roleId, userId, stored.error().message);
    return;
  }
  // The user's own pages are told the new role with its permissions; when those cannot be read they are
  // not told (a null list would read as "no permissions"), and pick the role up at their next load.
  if (const auto permissions = queries::GetPermissionsByRoleId(roleId); permissions) {
    outbox.SendMessageToUser(userId, "", utils::SentCmdAllUsersUserRoleUpdated,
                             Json{{"UserId", userId},
                                  {"RoleId", roleId},
                                  {"Permissions", permissions->empty() ? Json(nullptr) : Json(*permissions)}});
  } else {
    logger::Error("Failed to read the permissions of role %s: %s", roleId, permissions.error().message);
  }
  // The user is left out here because the send above, with the permissions added, is the one meant
  // for their pages.
  outbox.BroadcastMessageToTopicExceptUserId(kUsersTopic, userId, utils::SentCmdAllUsersUserRoleUpdated,
                                             Json{{"UserId", userId}, {"RoleId", roleId}});
  logger::AddSystemLog("User %s has assigned the role %s to %s", caller.userId, roleId, userId);
}

}  // namespace administration
