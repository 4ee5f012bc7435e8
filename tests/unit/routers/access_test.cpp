// The HTTP access check against a real MariaDB (skipped without OPSDESK_TEST_DB_*): sessions valid,
// expired, unknown and of a deactivated user, API keys whose owner holds the permission, lost it, or is
// deactivated.
#include "routers/router/access.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "base/protocol.hpp"
#include "base/sha256.hpp"
#include "fakes/failing_database.hpp"
#include "fakes/scratch_database.hpp"
#include "fakes/fake_clock.hpp"
#include "fakes/fake_outbox.hpp"
#include "modules/administration/apikeys.hpp"
#include "modules/database/database.hpp"

namespace {

using base::ErrorKind;
using namespace std::chrono_literals;

const std::string kToken = "0123456789abcdef0123456789abcdef0123";  // 36 bytes
const std::string kApiKey = "fedcba9876543210fedcba9876543210fedc";
const std::string kUnknown = "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz";

class AccessCheckTest : public testing::Test {
 protected:
  void SetUp() override {
    OPSDESK_REQUIRE_SCRATCH_DB(scratch_);
    database::MigrateAll(scratch_.db());
    addUser("u1", "r-keys", false);
    addUser("u2", "r-none", false);
    addUser("u3", "r-keys", true);
    database::RolePermission grant{"r-keys", "user_profile.api_keys"};
    ASSERT_TRUE(database::Insert(db(), grant));
  }

  database::Database& db() { return scratch_.db(); }

  void addUser(const std::string& id, const std::string& roleId, bool deactivated) {
    database::User user;
    user.Id = id;
    user.Username = "name-" + id;
    user.RoleId = roleId;
    user.Deactivated = deactivated;
    ASSERT_TRUE(database::Insert(db(), user));
  }
  void addSession(const std::string& token, const std::string& userId, structs::TimePoint expiresAt) {
    database::UserSession session;
    session.Id = base::Sha256Hex(token);
    session.IdForDeletion = "del-" + userId;
    session.UserId = userId;
    session.ExpiresAt = expiresAt;
    ASSERT_TRUE(database::Insert(db(), session));
  }
  void addKey(const std::string& id, const std::string& token, const std::string& userId, std::uint64_t uses) {
    database::UserApiKey key;
    key.Id = id;
    key.Token = administration::StoredApiKeyToken(token);
    key.UserId = userId;
    key.UsageCount = uses;
    ASSERT_TRUE(database::Insert(db(), key));
  }
  std::optional<database::UserApiKey> key(const std::string& id) {
    auto row = database::First<database::UserApiKey>(db(), "`id` = ?", {id});
    if (!row) return std::nullopt;
    return *row;
  }
  static platform::http::Request request(std::optional<std::string> session, std::optional<std::string> apiKey) {
    platform::http::Request req;
    if (session) req.headers.emplace_back("X-Authorization", *session);
    if (apiKey) req.headers.emplace_back("X-Api-Key", *apiKey);
    return req;
  }

  fakes::ScratchDatabase scratch_;
  fakes::FakeClock clock_{structs::Now()};
  fakes::FakeOutbox outbox_;
  std::optional<router::AccessCheck> access_;
  router::AccessCheck& access() { return access_ ? *access_ : access_.emplace(db(), outbox_, clock_); }
};

TEST_F(AccessCheckTest, SessionsAdmitUntilTheyExpireAndOnlyByTheExactDigest) {
  addSession(kToken, "u1", clock_.now() + 1h);
  const std::string expiredToken(36, 'e');
  addSession(expiredToken, "u2", clock_.now() - 1s);
  const std::string deactivatedToken(36, 'd');
  addSession(deactivatedToken, "u3", clock_.now() + 1h);

  struct Case {
    const char* name;
    std::optional<std::string> session;
    std::optional<std::string> apiKey;
    std::optional<ErrorKind> refused;  // nullopt: admitted as u1 with the session
  };
  const Case cases[] = {
      {"valid", kToken, std::nullopt, std::nullopt},
      {"expired", expiredToken, std::nullopt, ErrorKind::Permission},
      {"user deactivated", deactivatedToken, std::nullopt, ErrorKind::NotFound},
      {"user deactivated, with a valid key", deactivatedToken, kApiKey, ErrorKind::NotFound},
      {"unknown", kUnknown, std::nullopt, ErrorKind::NotFound},
      // A session header of 36 bytes is the only one looked at, whatever key comes with it.
      {"unknown session with a key", kUnknown, kApiKey, ErrorKind::NotFound},
      {"too short, no key", kToken.substr(1), std::nullopt, ErrorKind::Permission},
      {"nothing", std::nullopt, std::nullopt, ErrorKind::Permission},
  };
  addKey("k1", kApiKey, "u1", 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto caller = access().requestAccessValidation(request(c.session, c.apiKey));
    if (!c.refused) {
      ASSERT_TRUE(caller) << caller.error().message;
      EXPECT_EQ(caller->userId, "u1");
      EXPECT_EQ(caller->sessionId, base::Sha256Hex(kToken));
      EXPECT_TRUE(caller->apiKeyId.empty());
    } else {
      ASSERT_FALSE(caller);
      EXPECT_EQ(caller.error().kind, *c.refused) << caller.error().message;
    }
  }
  EXPECT_TRUE(outbox_.sent().empty());

  // Expiry follows the clock: the valid session refuses once its time has passed.
  clock_.advance(2h);
  auto late = access().requestAccessValidation(request(kToken, std::nullopt));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, ErrorKind::Permission);
}

TEST_F(AccessCheckTest, ApiKeysAdmitHoldersOfThePermissionAndCountEachUse) {
  addKey("k1", kApiKey, "u1", 41);
  auto caller = access().requestAccessValidation(request(std::nullopt, kApiKey));
  ASSERT_TRUE(caller) << caller.error().message;
  EXPECT_EQ(caller->userId, "u1");
  EXPECT_EQ(caller->apiKeyId, "k1");
  EXPECT_TRUE(caller->sessionId.empty());

  auto stored = key("k1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->UsageCount, 42u);
  EXPECT_EQ(stored->LastUsed, clock_.now());
  auto sent = outbox_.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "SendMessageToUserWithTopic");
  EXPECT_EQ(sent[0].target, "u1");
  EXPECT_EQ(sent[0].topic, "/user-profile");
  EXPECT_EQ(sent[0].cmd, utils::SentCmdNewApiKeyUsageCount);
  EXPECT_EQ(sent[0].body, (socketclients::Json{
                              {"Id", "k1"}, {"UsageCount", 42}, {"LastUsed", structs::FormatRfc3339(clock_.now())}}));
}

TEST_F(AccessCheckTest, ApiKeysOfOwnersWithoutThePermissionAreRefusedAndOnlyThoseAreDeleted) {
  struct Case {
    const char* name;
    std::string owner;  // u2: role without the permission, u3: deactivated, u9: no such user
    ErrorKind refused;
    bool keyKept;
  };
  const Case cases[] = {
      {"owner lost the permission", "u2", ErrorKind::Permission, false},
      {"owner deactivated", "u3", ErrorKind::Permission, true},
      {"owner gone", "u9", ErrorKind::Permission, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "k" + std::to_string(++n);
    const std::string token = std::string(35, 'a') + std::to_string(n);
    addKey(id, token, c.owner, 7);
    auto caller = access().requestAccessValidation(request(std::nullopt, token));
    ASSERT_FALSE(caller);
    EXPECT_EQ(caller.error().kind, c.refused);
    auto stored = key(id);
    EXPECT_EQ(stored.has_value(), c.keyKept);
    if (stored) {
      EXPECT_EQ(stored->UsageCount, 7u) << "a refused use is not counted";
    }
  }
  auto unknown = access().requestAccessValidation(request(std::nullopt, kUnknown));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, ErrorKind::NotFound);
  EXPECT_TRUE(outbox_.sent().empty());
}

TEST_F(AccessCheckTest, AReadThatFailsIsADatabaseRefusalThatDeletesAndCountsNothing) {
  addSession(kToken, "u1", clock_.now() - 1s);  // expired: a read that worked would refuse it as such
  addKey("k-held", kApiKey, "u1", 5);
  const std::string lostKey(36, 'l');
  addKey("k-lost", lostKey, "u2", 5);  // its owner lacks the permission: a read that worked deletes it
  fakes::FailingDatabase failing(db());
  router::AccessCheck access(failing, outbox_, clock_);

  struct Case {
    const char* name;
    const char* failingSql;  // the statement that fails
    std::optional<std::string> session;
    std::optional<std::string> apiKey;
  };
  const Case cases[] = {
      {"session", "FROM `user_sessions`", kToken, std::nullopt},
      {"key", "FROM `user_api_keys`", std::nullopt, kApiKey},
      {"owner of a held key", "FROM `users`", std::nullopt, kApiKey},
      {"owner's permission", "FROM `role_permissions`", std::nullopt, kApiKey},
      {"owner of a key to delete", "FROM `users`", std::nullopt, lostKey},
      {"permission of a key to delete", "FROM `role_permissions`", std::nullopt, lostKey},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    failing.failNext(c.failingSql);
    auto caller = access.requestAccessValidation(request(c.session, c.apiKey));
    ASSERT_FALSE(caller);
    EXPECT_EQ(caller.error().kind, ErrorKind::Database) << caller.error().message;
  }
  EXPECT_EQ(failing.failures(), 6);
  ASSERT_TRUE(key("k-lost")) << "a failed read deletes no key";
  EXPECT_EQ(key("k-held")->UsageCount, 5u) << "a refused use is not counted";
  EXPECT_TRUE(outbox_.sent().empty());
}

TEST_F(AccessCheckTest, ApiKeysAdmitOnlyByTheirStoredForm) {
  // A row that holds the key itself, as an earlier version stored it, admits nothing until it is
  // converted; neither does the stored form sent as the key, nor the key in other letter case.
  database::UserApiKey clear;
  clear.Id = "k-clear";
  clear.Token = kApiKey;
  clear.UserId = "u1";
  ASSERT_TRUE(database::Insert(db(), clear));
  const std::string upper = "FEDCBA9876543210fedcba9876543210fedc";
  addKey("k-upper", upper, "u1", 0);
  for (const std::string& presented : {kApiKey, administration::StoredApiKeyToken(kApiKey),
                                       std::string("fedcba9876543210FEDCBA9876543210FEDC")}) {
    SCOPED_TRACE(presented);
    auto caller = access().requestAccessValidation(request(std::nullopt, presented));
    EXPECT_FALSE(caller);
  }
  auto upperCaller = access().requestAccessValidation(request(std::nullopt, upper));
  ASSERT_TRUE(upperCaller) << upperCaller.error().message;
  EXPECT_EQ(upperCaller->apiKeyId, "k-upper");
}

}  // namespace
