#include "routers/router/api/v1/user/auth.hpp"

#include <string>
#include <string_view>

#include "base/base64.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"
#include "modules/database/database.hpp"
#include "modules/logger/logger.hpp"
#include "modules/presence/session_cache.hpp"
#include "modules/structs/requests.hpp"
#include "modules/utils/utils.hpp"

namespace api::user {
namespace {

using platform::http::Request;
using platform::http::Response;

// A cost-10 bcrypt hash of a random password that was thrown away. A login with an unknown user name is
// compared against it, so that every login costs one bcrypt comparison and the answer's timing does not
// tell which names exist. Whatever password is sent, an unknown name is refused.
constexpr std::string_view kDummyHash = "$2b$10$hsi76OLsrpaC98cPasgrz.ZXI7wDPi04CDZlBatKp3G/VfqZhE9dy";

using administration::LoginThrottle;

// The key a login's failures are counted under. The database matches user names without regard to
// letter case and trailing blanks, so a known name is counted under its account's id: every spelling
// that reaches the account shares one count. An unknown name is counted under its folded form, and so
// locks after as many failures as a known one: the throttle does not tell which names exist.
std::string accountKey(const base::Result<database::User>& user, std::string_view username) {
  if (user) return "user:" + user->Id;
  while (!username.empty() && username.back() == ' ') username.remove_suffix(1);
  return "name:" + base::toLowerAscii(username);
}

}  // namespace

void UserLogin(LoginThrottle& throttle, Request& req, Response& res) {
  structs::UserLoginRequest body;
  if (utils::BodyParserHelper(req, body)) return res.sendStatus(400);

  auto password = base::Base64Decode(body.Password);
  if (!password) {
    logger::Error("Failed to decode base64 password, err: %s", "illegal base64 data");
    return res.sendStatus(400);
  }

  if (!utils::IsPasswordLengthValid(*password)) return res.sendStatus(400);

  auto user = database::FirstColumns<database::User>(database::DB(), {"id", "password", "deactivated"},
                                                     "`username` = ?", {body.Username});
  // A read that failed says nothing about the name or the password: it is neither a refusal nor a
  // failure the throttle counts.
  if (!user && !user.error().notFound()) {
    logger::Error("Failed to read the user of a login: %s", user.error().message);
    return utils::SendUnavailable(res);
  }
  // The peer's address: no proxy in front of the server is trusted to name the client.
  auto attempt = throttle.admit(accountKey(user, body.Username), body.Username, req.remoteAddress);
  if (!attempt) {
    res.setHeader("Retry-After", std::to_string(attempt.error().count()));
    return res.sendStatus(429);
  }

  if (!user) {
    (void)utils::ComparePassword(kDummyHash, *password);
    logger::Error("User not found");
    attempt->finish(LoginThrottle::Outcome::kFailed);
    return res.sendStatus(400);
  }

  if (!utils::ComparePassword(user->Password, *password)) {
    logger::Error("Incorrect password");
    attempt->finish(LoginThrottle::Outcome::kFailed);
    return res.sendStatus(400);
  }

  if (user->Deactivated) return res.sendStatus(401);

  auto token = utils::GenerateSession();
  if (!token) return res.sendStatus(500);

  // Only the token's digest is stored: the table never holds a usable token.
  database::UserSession session;
  session.Id = base::Sha256Hex(*token);
  session.IdForDeletion = utils::NewUuid();
  session.UserId = user->Id;
  session.UserAgent = std::string(req.headerOr("User-Agent"));
  session.ExpiresAt = utils::GetSessionExpiresAtTime();
  if (auto stored = database::Insert(database::DB(), session); !stored) {
    // A token whose session is not stored would admit nothing.
    logger::Error("Failed to store a session of user %s: %s", user->Id, stored.error().message);
    return res.sendStatus(500);
  }
  attempt->finish(LoginThrottle::Outcome::kSucceeded);

  logger::AddSystemLog("User %s has logged in", user->Id);

  res.json(200, database::DumpJson(structs::ToJson(structs::UserLoginResponse{*token})));
}

void UserLogout(const router::Context& ctx, Request&, Response& res) {
  // A request that came in by API key names no session: nothing is deleted or closed.
  const std::string& sessionId = ctx.caller.sessionId;
  if (!sessionId.empty()) {
    auto deleted = database::Delete<database::UserSession>(database::DB(), "`id` = ?", {sessionId});
    presence::Sessions().drop(sessionId);
    if (!deleted) {
      // The session still admits, so the client is not told it was ended.
      logger::Error("Failed to delete session of user %s: %s", ctx.caller.userId, deleted.error().message);
      return res.sendStatus(500);
    }
    ctx.outbox.CloseAllUserSessionConnections(sessionId);
  }
  logger::AddSystemLog("User %s has logged out", ctx.caller.userId);
  res.sendStatus(201);
}

}  // namespace api::user
