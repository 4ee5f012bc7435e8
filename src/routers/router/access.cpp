#include "routers/router/access.hpp"

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "modules/database/database.hpp"
#include "modules/logger/logger.hpp"
#include "base/time.hpp"
#include "base/protocol.hpp"
#include "modules/utils/utils.hpp"
#include "base/sha256.hpp"
#include "socketclients/socketclients.hpp"

namespace router {
namespace {

using platform::http::Request;
using platform::http::Response;

constexpr std::string_view kApiKeysPermission = "user_profile.api_keys";

bool refuse(Response& res) {
  res.sendStatus(401);
  return false;
}

// What admitting a key's owner depends on. Read failures are kept apart from "no such row": a key is
// deleted only when the database has answered that its owner lacks the permission, never because a
// statement failed.
enum class Owner { kAdmitted, kDeactivated, kLacksPermission, kUnknown };

Owner checkOwner(const std::string& userId) {
  auto user = database::FirstColumns<database::User>(database::DB(), {"role_id", "deactivated"}, "`id` = ?", {userId});
  if (!user) return user.error().notFound() ? Owner::kLacksPermission : Owner::kUnknown;
  if (user->Deactivated) return Owner::kDeactivated;

  auto held = database::Count<database::RolePermission>(database::DB(), "`role_id` = ? AND `permission_id` = ?",
                                                        {user->RoleId, std::string(kApiKeysPermission)});
  if (!held) return Owner::kUnknown;
  return *held > 0 ? Owner::kAdmitted : Owner::kLacksPermission;
}

}  // namespace

bool requestAccessValidation(Request& req, Response& res) {
  if (req.headerOr("X-Authorization").size() == utils::LenHeaderXAuthorization) {
    return userSessionValidation(req, res);
  }
  if (req.headerOr("X-Api-Key").size() == utils::LenHeaderXApiKey) {
    return userApikeyTokenValidation(req, res);
  }
  return refuse(res);
}

bool userSessionValidation(Request& req, Response& res) {
  const std::string digest = base::Sha256Hex(req.headerOr("X-Authorization"));
  auto session = database::FirstColumns<database::UserSession>(database::DB(), {"id", "user_id", "expires_at"},
                                                               "`id` = ?", {digest});
  // The column's collation may match without regard to case; only the exact digest admits.
  if (!session || session->Id != digest) return refuse(res);
  if (session->ExpiresAt < structs::Now()) return refuse(res);

  req.locals["userId"] = session->UserId;
  return true;
}

bool userApikeyTokenValidation(Request& req, Response& res) {
  const std::string token(req.headerOr("X-Api-Key"));
  if (token.size() != utils::LenHeaderXApiKey) return refuse(res);

  auto key = database::FirstColumns<database::UserApiKey>(database::DB(), {"id", "user_id", "token", "usage_count"},
                                                          "`token` = ?", {token});
  if (!key || key->Token != token) return refuse(res);

  switch (checkOwner(key->UserId)) {
    case Owner::kAdmitted:
      break;
    case Owner::kLacksPermission:
      (void)database::Delete<database::UserApiKey>(database::DB(), "`id` = ?", {key->Id});
      logger::AddSystemLog("User %s has tried to use one of its api keys, but has no longer permission to do so",
                           key->UserId);
      return refuse(res);
    case Owner::kDeactivated:  // the key is kept and admits again once the owner is reactivated
    case Owner::kUnknown:
      return refuse(res);
  }

  const structs::TimePoint now = structs::Now();
  // The database adds the one, so concurrent uses of a key never lose a count.
  (void)database::UpdateSet<database::UserApiKey>(database::DB(), "`usage_count` = `usage_count` + 1, `last_used` = ?",
                                                  {now}, "`id` = ?", {key->Id});

  req.locals["userId"] = key->UserId;

  nlohmann::ordered_json body;
  body["Id"] = key->Id;
  body["UsageCount"] = key->UsageCount + 1;
  body["LastUsed"] = structs::FormatRfc3339(now);
  socketclients::SendMessageToUserWithTopic(key->UserId, "/user-profile", "", utils::SentCmdNewApiKeyUsageCount, body);

  logger::AddSystemLog("User %s has used one of its api keys", key->UserId);
  return true;
}

}  // namespace router
