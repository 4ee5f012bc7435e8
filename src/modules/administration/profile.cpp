/*
 * Applies the changes a user makes to their own name, address and password. The request is read in
 * stages: types first, then the name, address and password checks, which fill one `update` record
 * for the database and `applied` for the message. A single write follows once no check has
 * refused, so a refusal leaves the account as it was. What is sent afterwards depends on the kind
 * of change: a password change ends the user's sessions and connections, while other changes are
 * announced with the accepted values.
 */
#include "modules/administration/profile.hpp"

#include <optional>
#include <string_view>

#include "base/base64.hpp"
#include "base/protocol.hpp"
#include "modules/administration/users.hpp"
#include "modules/database/database.hpp"
#include "modules/logger/logger.hpp"
#include "modules/presence/presence.hpp"
#include "modules/utils/constants.hpp"
#include "modules/utils/utils.hpp"

namespace administration {
namespace {

using socketclients::Json;
using socketclients::Outbox;

// These numbers go out as "Result", so changing one changes what the clients receive.
enum ProfileResult { kUsernameTaken = 0, kEmailTaken = 1, kPasswordRefused = 2 };

// Uses the same command as a successful change; "Result" in place of "Changes" marks it as a
// refusal.
void refuse(Outbox& outbox, const base::Caller& caller, ProfileResult result) {
  outbox.SendMessageOnlyToSessionId(caller.sessionId, utils::SentCmdUserProfileUpdated,
                                    Json{{"UserId", caller.userId}, {"Result", static_cast<int>(result)}});
}

}  // namespace

void UpdateUserProfile(Outbox& outbox, const base::Caller& caller, const nlohmann::json& changes) {
  const std::string& userId = caller.userId;
  if (!changes.is_object()) {
    logger::Error("Ignoring profile update: \"changes\" is not an object");
    return;
  }
  // Every given value must be text before anything is looked at.
  std::optional<std::string> username, email, oldPassword, newPassword;
  for (auto [key, target] : {std::pair{"username", &username}, std::pair{"email", &email},
                             std::pair{"oldPassword", &oldPassword}, std::pair{"newPassword", &newPassword}}) {
    auto it = changes.find(key);
    // A null counts as absent, so the target stays nullopt and the field is left alone.
    if (it == changes.end() || it->is_null()) continue;
    if (!it->is_string()) {
      logger::Error("Ignoring profile update: \"%s\" is not a string", key);
      return;
    }
    *target = it->get<std::string>();
  }

  database::User update;
  Json applied = Json::object();

  // size() counts bytes, so a letter such as ü counts as two in UTF-8. A name outside the limits
  // is left out of the update without a refusal.
  if (username && username->size() >= utils::MinUsername && username->size() <= utils::MaxUsername) {
    if (!isUsernameAvailable(*username)) return refuse(outbox, caller, kUsernameTaken);
    update.Username = *username;
    applied["Username"] = *username;
  }
  if (email) {
    if (!isEmailAvailable(*email)) return refuse(outbox, caller, kEmailTaken);
    update.Email = *email;
    applied["Email"] = *email;
  }

  // One password without the other is ignored: no check runs and no session ends.
  const bool passwordGiven = oldPassword && newPassword;
  if (passwordGiven) {
    auto oldPlain = base::Base64Decode(*oldPassword);
    auto newPlain = base::Base64Decode(*newPassword);
    if (!oldPlain || !newPlain) {
      logger::Error("Error decoding old or new password %s %s", oldPlain ? "" : "old password is not valid base64",
                    newPlain ? "" : "new password is not valid base64");
      return refuse(outbox, caller, kPasswordRefused);
    }
    // An old password that cannot be valid is refused like a wrong one: going on would end every
    // connection of the user although nothing changed.
    if (!utils::IsPasswordLengthValid(*oldPlain)) return refuse(outbox, caller, kPasswordRefused);
    auto stored = database::FirstColumns<database::User>(database::DB(), {"password"}, "`id` = ?", {userId});
    // Nothing is written yet, so a wrong old password also drops a name accepted above: a request
    // with a free name and a wrong old password stores neither.
    if (!stored || !utils::ComparePassword(stored->Password, *oldPlain)) {
      logger::Error("Incorrect password");
      return refuse(outbox, caller, kPasswordRefused);
    }
    auto hash = utils::HashPassword(*newPlain);
    if (!hash) {
      logger::Error("Failed to generate hash password %s", hash.error());
      return refuse(outbox, caller, kPasswordRefused);
    }
    update.Password = *hash;
  }

  if (changes.empty()) return;
  auto& db = database::DB();
  if (auto stored = database::UpdateNonZero(db, update, "`id` = ?", {userId}); !stored) {
    logger::Error("Failed to update the account of user %s: %s", userId, stored.error().message);
    return;
  }

  if (passwordGiven) {
    // The pages are told that their sessions ended (4002) only once the rows are gone: a session left
    // behind still admits with the old login, and the client would drop a token that still works.
    if (!presence::DeleteAllUserSessions(db, userId)) return;
    outbox.CloseAllUserConnections(userId);
    logger::AddSystemLog("%s has changed his password", userId);
    return;
  }
  if (username || email) {
    const Json body{{"UserId", userId}, {"Changes", applied}};
    outbox.SendMessageOnlyToSessionId(caller.sessionId, utils::SentCmdUserProfileUpdated, body);
    outbox.BroadcastMessageExceptUserSessionId(caller.sessionId, utils::SentCmdUserProfileUpdated, body);
    logger::AddSystemLog("User %s has updated his account with the following changes: %v", userId,
                         utils::MarshalJson(applied));
  }
}

}  // namespace administration
