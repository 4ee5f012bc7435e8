// Admission of /ws upgrades against a real MariaDB (skipped without OPSDESK_TEST_DB_*) behind a failure
// switch: what the connection carries when its session and user are found, missing, or cannot be read.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "base/sha256.hpp"
#include "fakes/failing_database.hpp"
#include "fakes/scratch_database.hpp"
#include "modules/database/database.hpp"
#include "socketserver/server.hpp"

namespace {

using Locals = std::map<std::string, std::string>;

// All four tokens are 36 characters long, so the cases differ in what the database holds and not
// in the token's length.
const std::string kToken = "0123456789abcdef0123456789abcdef0123";        // session of u1
const std::string kOrphanToken = "orphanorphanorphanorphanorphanorphan";  // session of a user that is gone
const std::string kOffToken = "deactivateddeactivateddeactivated123";   // session of a deactivated user
const std::string kUnknown(36, 'z');

// Stores two users and three sessions, one of which points to a user that does not exist. The rows
// are written straight to the scratch database; the test puts its failure switch in front later.
class WsAdmissionTest : public testing::Test {
 protected:
  void SetUp() override {
    OPSDESK_REQUIRE_SCRATCH_DB(scratch_);
    database::MigrateAll(scratch_.db());
    for (const char* id : {"u1", "u-off"}) {
      database::User user;
      user.Id = id;
      user.Username = std::string("name-") + id;
      user.Deactivated = user.Id == "u-off";
      ASSERT_TRUE(database::Insert(scratch_.db(), user));
    }
    addSession(kToken, "u1");
    addSession(kOrphanToken, "u-gone");
    addSession(kOffToken, "u-off");
  }
  // The row is keyed by the token's SHA-256 digest while the request carries the token itself, so
  // admission finds a session only by hashing what it receives. A failed insert leaves just this
  // helper, but the fatal failure still keeps the test body from running.
  void addSession(const std::string& token, const std::string& userId) {
    database::UserSession session;
    session.Id = base::Sha256Hex(token);
    session.IdForDeletion = "del-" + token;
    session.UserId = userId;
    ASSERT_TRUE(database::Insert(scratch_.db(), session));
  }

  fakes::ScratchDatabase scratch_;
};

TEST_F(WsAdmissionTest, TheConnectionCarriesTheSessionNothingOrTheUnavailableMarker) {
  fakes::FailingDatabase failing(scratch_.db());
  const Locals unavailable{{socketserver::kAdmissionUnavailable, "true"}};
  struct Case {
    const char* name;
    std::string auth;
    // Part of the SQL text of the statement that is to fail.
    const char* failingSql;  // nullptr: every statement runs
    Locals locals;
  };
  // A session or user that is missing or deactivated leaves the locals empty, whereas a failed
  // read sets the marker. When the user cannot be read, the session was already found, yet the
  // marker must stand alone without sessionId or userId.
  const Case cases[] = {
      {"valid", kToken, nullptr, {{"sessionId", base::Sha256Hex(kToken)}, {"userId", "u1"}}},
      {"unknown session", kUnknown, nullptr, {}},
      {"user gone", kOrphanToken, nullptr, {}},
      {"user deactivated", kOffToken, nullptr, {}},
      {"session unreadable", kToken, "FROM `user_sessions`", unavailable},
      {"user unreadable", kToken, "FROM `users`", unavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Armed for one statement only, so the next case starts with a working database again.
    if (c.failingSql) failing.failNext(c.failingSql);
    platform::http::Request req;
    req.websocketUpgrade = true;
    req.query = "auth=" + c.auth;
    platform::http::Response res;
    Locals locals;
    ASSERT_TRUE(socketserver::AdmitWebSocket(failing, req, res, locals)) << "every case is upgraded";
    EXPECT_EQ(locals, c.locals);
  }
  // Two of the six cases arm the switch. A count of 2 shows that both statements were really
  // reached and failed.
  EXPECT_EQ(failing.failures(), 2);
}

}  // namespace
