#include "routers/router/api/v1/user/auth.hpp"

#include <string>
#include <vector>

#include "modules/database/database.hpp"
#include "modules/logger/logger.hpp"
#include "modules/structs/requests.hpp"
#include "modules/utils/utils.hpp"
#include "socketclients/digest.hpp"
#include "socketclients/socketclients.hpp"

namespace api::user {
namespace {

using platform::http::Request;
using platform::http::Response;

// A bcrypt hash of a random password nobody knows. A login for an unknown user name is compared against
// it, so that answering takes as long as for a wrong password. Written once by InitLogin before any
// request is served; read-only afterwards.
std::string dummyHash;

}  // namespace

void InitLogin() {
  if (!dummyHash.empty()) return;
  auto random = utils::GenerateSession();
  auto hash = utils::HashPassword(random ? *random : std::string("unused-login-comparison"));
  if (hash) dummyHash = std::move(*hash);
}

void UserLogin(Request& req, Response& res) {
  structs::UserLoginRequest body;
  if (utils::BodyParserHelper(req, body)) return res.sendStatus(400);

  auto password = utils::Base64Decode(body.Password);
  if (!password) {
    logger::Error("Failed to decode base64 password, err: %s", "illegal base64 data");
    return res.sendStatus(400);
  }

  if (!utils::IsPasswordLengthValid(*password)) return res.sendStatus(400);

  auto user = database::FirstColumns<database::User>(database::DB(), {"id", "password", "deactivated"},
                                                     "`username` = ?", {body.Username});
  if (!user) {
    // Same cost as a wrong password: the answer's timing must not tell which names exist.
    (void)utils::ComparePassword(dummyHash, *password);
    logger::Error("User not found");
    return res.sendStatus(400);
  }

  if (!utils::ComparePassword(user->Password, *password)) {
    logger::Error("Incorrect password");
    return res.sendStatus(400);
  }

  if (user->Deactivated) return res.sendStatus(401);

  auto token = utils::GenerateSession();
  if (!token) return res.sendStatus(500);

  // Only the token's digest is stored: the table never holds a usable token.
  database::UserSession session;
  session.Id = socketclients::Sha256Hex(*token);
  session.IdForDeletion = utils::NewUuid();
  session.UserId = user->Id;
  session.UserAgent = std::string(req.headerOr("User-Agent"));
  session.ExpiresAt = utils::GetSessionExpiresAtTime();
  (void)database::Insert(database::DB(), session);

  logger::AddSystemLog("User %s has logged in", user->Id);

  res.json(200, database::DumpJson(structs::ToJson(structs::UserLoginResponse{*token})));
}

void UserLogout(Request& req, Response& res) {
  const std::string sessionId = socketclients::Sha256Hex(req.headerOr("X-Authorization"));
  (void)database::Delete<database::UserSession>(database::DB(), "`id` = ?", {sessionId});
  socketclients::CloseAllUserSessionConnections(sessionId);
  logger::AddSystemLog("User %s has logged out", std::string(req.local("userId")));
  res.sendStatus(201);
}

}  // namespace api::user
