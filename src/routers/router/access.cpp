#include "routers/router/access.hpp"

#include <string>

#include <nlohmann/json.hpp>

#include "modules/database/database.hpp"
#include "modules/logger/logger.hpp"
#include "modules/structs/time.hpp"
#include "modules/systempermissions/systempermissions.hpp"
#include "modules/utils/socketcmds.hpp"
#include "modules/utils/utils.hpp"
#include "socketclients/digest.hpp"
#include "socketclients/socketclients.hpp"

namespace router {
namespace {

using platform::http::Request;
using platform::http::Response;

bool refuse(Response& res) {
  res.sendStatus(401);
  return false;
}

// Only an existing row whose flag is set counts as deactivated; a missing owner is refused by the
// permission check that follows.
bool isDeactivated(const std::string& userId) {
  auto user = database::FirstColumns<database::User>(database::DB(), {"deactivated"}, "`id` = ?", {userId});
  return user && user->Deactivated;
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
  const std::string digest = socketclients::Sha256Hex(req.headerOr("X-Authorization"));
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

  if (isDeactivated(key->UserId)) return refuse(res);

  if (!systempermissions::HasPermission(key->UserId, "user_profile.api_keys")) {
    (void)database::Delete<database::UserApiKey>(database::DB(), "`id` = ?", {key->Id});
    logger::AddSystemLog("User %s has tried to use one of its api keys, but has no longer permission to do so",
                         key->UserId);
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
