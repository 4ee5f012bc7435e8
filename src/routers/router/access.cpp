#include "routers/router/access.hpp"

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "base/protocol.hpp"
#include "base/sha256.hpp"
#include "base/time.hpp"
#include "modules/administration/apikeys.hpp"
#include "modules/database/database.hpp"
#include "modules/logger/logger.hpp"
#include "modules/utils/constants.hpp"
#include "modules/utils/utils.hpp"

namespace router {
namespace {

using base::ErrorKind;
using platform::http::Request;

constexpr std::string_view kApiKeysPermission = "user_profile.api_keys";

// "No such row" is NotFound; any other failed read is Database, which the route answers with 503.
base::Error readError(const database::Error& error) {
  return error.notFound() ? base::Error{ErrorKind::NotFound, error.message}
                          : base::Error{ErrorKind::Database, error.message, error.code};
}

// What admitting a key's owner depends on. Read failures are kept apart from "no such row": a key is
// deleted only when the database has answered that its owner lacks the permission, never because a
// statement failed.
enum class Owner { kAdmitted, kDeactivated, kLacksPermission, kUnknown };

Owner checkOwner(database::Database& db, const std::string& userId) {
  auto user = database::FirstColumns<database::User>(db, {"role_id", "deactivated"}, "`id` = ?", {userId});
  if (!user) return user.error().notFound() ? Owner::kLacksPermission : Owner::kUnknown;
  if (user->Deactivated) return Owner::kDeactivated;

  auto held = database::Count<database::RolePermission>(db, "`role_id` = ? AND `permission_id` = ?",
                                                        {user->RoleId, std::string(kApiKeysPermission)});
  if (!held) return Owner::kUnknown;
  return *held > 0 ? Owner::kAdmitted : Owner::kLacksPermission;
}

}  // namespace

base::Result<base::Caller> AccessCheck::requestAccessValidation(const Request& req) {
  if (req.headerOr("X-Authorization").size() == utils::LenHeaderXAuthorization) return userSessionValidation(req);
  if (req.headerOr("X-Api-Key").size() == utils::LenHeaderXApiKey) return userApikeyTokenValidation(req);
  return base::Fail(ErrorKind::Permission, "no session token or API key");
}

base::Result<base::Caller> AccessCheck::userSessionValidation(const Request& req) {
  std::string digest = base::Sha256Hex(req.headerOr("X-Authorization"));
  const structs::TimePoint now = clock_.now();
  // A known session admits without a read, also while the database is out of reach: every handler
  // answers its own failed reads with 503, and the entry is read again (and refused with 503) within
  // about a second.
  if (auto cached = sessions_.find(digest, now)) {
    if (cached->expiresAt < now) return base::Fail(ErrorKind::Permission, "the session has expired");
    return base::Caller{std::move(cached->userId), std::move(digest), {}};
  }

  const presence::SessionCache::Ticket ticket = sessions_.ticket(digest, now);
  // The user's flag is read in the same statement: a session of a deactivated user is no session,
  // however the flag was set.
  auto session = database::FirstColumns<database::UserSession>(
      db_, {"id", "user_id", "expires_at"},
      "`id` = ? AND NOT EXISTS (SELECT 1 FROM `users` WHERE `users`.`id` = `user_sessions`.`user_id` AND "
      "`users`.`deactivated`)",
      {digest});
  if (!session) {
    if (session.error().notFound()) sessions_.forget(digest);
    return base::Fail(readError(session.error()));
  }
  // The column's collation may match without regard to case; only the exact digest admits.
  if (session->Id != digest) {
    sessions_.forget(digest);
    return base::Fail(ErrorKind::NotFound, "no such session");
  }
  if (session->ExpiresAt < now) {
    sessions_.forget(digest);
    return base::Fail(ErrorKind::Permission, "the session has expired");
  }
  sessions_.fill(digest, ticket, {session->UserId, session->ExpiresAt});
  return base::Caller{std::move(session->UserId), std::move(digest), {}};
}

base::Result<base::Caller> AccessCheck::userApikeyTokenValidation(const Request& req) {
  const std::string token(req.headerOr("X-Api-Key"));
  if (token.size() != utils::LenHeaderXApiKey) return base::Fail(ErrorKind::Permission, "no API key");

  // Keys are stored only by digest; the presented key is looked up by its stored form.
  const std::string stored = administration::StoredApiKeyToken(token);
  auto key = database::FirstColumns<database::UserApiKey>(db_, {"id", "user_id", "token", "usage_count"}, "`token` = ?",
                                                          {stored});
  if (!key) return base::Fail(readError(key.error()));
  if (!utils::ConstantTimeEqual(key->Token, stored)) return base::Fail(ErrorKind::NotFound, "no such API key");

  switch (checkOwner(db_, key->UserId)) {
    case Owner::kAdmitted:
      break;
    case Owner::kLacksPermission:
      // Left unchecked on purpose: the request is refused either way, and a key that stays behind is
      // refused (and deleted again) at its next use.
      (void)database::Delete<database::UserApiKey>(db_, "`id` = ?", {key->Id});
      logger::AddSystemLog("User %s has tried to use one of its api keys, but has no longer permission to do so",
                           key->UserId);
      return base::Fail(ErrorKind::Permission, "the key's owner no longer holds the permission");
    case Owner::kDeactivated:  // the key is kept and admits again once the owner is reactivated
      return base::Fail(ErrorKind::Permission, "the key's owner is deactivated");
    case Owner::kUnknown:
      return base::Fail(ErrorKind::Database, "the key's owner could not be read");
  }

  const structs::TimePoint now = clock_.now();
  // The database adds the one, so concurrent uses of a key never lose a count. A count that could not
  // be stored does not refuse the request, but the owner's pages are not told of it.
  auto counted = database::UpdateSet<database::UserApiKey>(db_, "`usage_count` = `usage_count` + 1, `last_used` = ?",
                                                           {now}, "`id` = ?", {key->Id});
  if (counted) {
    nlohmann::ordered_json body;
    body["Id"] = key->Id;
    body["UsageCount"] = key->UsageCount + 1;
    body["LastUsed"] = structs::FormatRfc3339(now);
    outbox_.SendMessageToUserWithTopic(key->UserId, "/user-profile", "", utils::SentCmdNewApiKeyUsageCount, body);
  } else {
    logger::Error("Failed to count a use of API key %s: %s", key->Id, counted.error().message);
  }

  logger::AddSystemLog("User %s has used one of its api keys", key->UserId);
  return base::Caller{key->UserId, {}, key->Id};
}

}  // namespace router
