// The HTTP access check against a real MariaDB (skipped without OPSDESK_TEST_DB_*): sessions valid,
// expired, unknown and of a deactivated user, API keys whose owner holds the permission, lost it, or is
// deactivated; sessions served from memory until a second has passed or a write drops them.
#include "routers/router/access.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "base/protocol.hpp"
#include "base/sha256.hpp"
#include "fakes/failing_database.hpp"
#include "fakes/scratch_database.hpp"
#include "fakes/fake_clock.hpp"
#include "fakes/fake_outbox.hpp"
#include "modules/administration/apikeys.hpp"
#include "modules/database/database.hpp"
#include "modules/presence/presence.hpp"
#include "modules/presence/session_cache.hpp"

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
    // The tests reuse tokens across scratch databases; the process's cache would still know them.
    presence::Sessions().clear();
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

// A Database that runs an action right after the session read has returned (what another thread's
// logout does while an admission is on its way to fill the cache).
class AfterSessionRead final : public platform::db::Database {
 public:
  explicit AfterSessionRead(platform::db::Database& inner) : inner_(inner) {}
  std::function<void()> action;

  std::expected<platform::db::ExecResult, platform::db::Error> exec(std::string_view sql,
                                                                    std::span<const platform::db::Param> params) override {
    return inner_.exec(sql, params);
  }
  std::expected<platform::db::ResultSet, platform::db::Error> query(std::string_view sql,
                                                                    std::span<const platform::db::Param> params) override {
    auto rows = inner_.query(sql, params);
    if (action && sql.find("FROM `user_sessions`") != std::string_view::npos) std::exchange(action, nullptr)();
    return rows;
  }
  void logMissingRow(std::string_view sql) override { inner_.logMissingRow(sql); }

 private:
  platform::db::Database& inner_;
};

TEST_F(AccessCheckTest, AdmittedSessionsAreServedForASecondButNeverPastTheirExpiry) {
  addSession(kToken, "u1", clock_.now() + 1h);
  const std::string shortToken(36, 's');
  addSession(shortToken, "u2", clock_.now() + 500ms);
  for (const std::string* token : {&kToken, &shortToken}) {
    ASSERT_TRUE(access().requestAccessValidation(request(*token, std::nullopt)));
  }
  // Deleted behind the server's back: both are still known until their read is a second old.
  ASSERT_TRUE(db().exec("DELETE FROM `user_sessions`"));

  clock_.advance(600ms);
  auto cached = access().requestAccessValidation(request(kToken, std::nullopt));
  ASSERT_TRUE(cached) << "served from memory";
  EXPECT_EQ(cached->userId, "u1");
  EXPECT_EQ(cached->sessionId, base::Sha256Hex(kToken));
  // The short session has passed its expiry: refused as expired (the database would say "no such row").
  auto expired = access().requestAccessValidation(request(shortToken, std::nullopt));
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().kind, ErrorKind::Permission);

  clock_.advance(400ms);  // a second after the read: the row is read again
  auto reread = access().requestAccessValidation(request(kToken, std::nullopt));
  ASSERT_FALSE(reread);
  EXPECT_EQ(reread.error().kind, ErrorKind::NotFound);
}

TEST_F(AccessCheckTest, EveryWriteThatEndsOrRenewsASessionIsSeenAtTheNextUse) {
  presence::StoredPresence presence(db(), outbox_, clock_);
  struct Case {
    const char* name;
    std::chrono::milliseconds expiresIn;  // the stored expiry before the write
    std::function<void(const std::string& sessionId)> write;
    bool admitted;  // at the next use, 700 ms later: the opposite of what the cached entry would say
  };
  const Case cases[] = {
      {"all of the user's sessions deleted (password change, deactivation, deletion)", 1h,
       [&](const std::string&) { ASSERT_TRUE(presence::DeleteAllUserSessions(db(), "u1")); }, false},
      {"an expired socket's session deleted", 1h, [&](const std::string& id) { presence.DeleteSession(id); }, false},
      {"a socket's session renewed", 500ms, [&](const std::string& id) { presence.CameOnline({"u1", id, {}}); },
       true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string token(36, static_cast<char>('a' + n++));
    addSession(token, "u1", clock_.now() + c.expiresIn);
    ASSERT_TRUE(access().requestAccessValidation(request(token, std::nullopt)));
    c.write(base::Sha256Hex(token));
    clock_.advance(700ms);
    EXPECT_EQ(access().requestAccessValidation(request(token, std::nullopt)).has_value(), c.admitted);
    clock_.advance(1s);
  }
}

TEST_F(AccessCheckTest, InAnOutageAKnownSessionAdmitsUntilItsReReadWhichAsksToComeBack) {
  addSession(kToken, "u1", clock_.now() + 1h);
  fakes::FailingDatabase failing(db());
  router::AccessCheck access(failing, outbox_, clock_);
  ASSERT_TRUE(access.requestAccessValidation(request(kToken, std::nullopt)));
  failing.failAlways("FROM `user_sessions`");
  // Within its re-read time the entry admits without a read; the handler answers its own failed reads.
  EXPECT_TRUE(access.requestAccessValidation(request(kToken, std::nullopt)));
  EXPECT_EQ(failing.failures(), 0);
  clock_.advance(presence::SessionCache::kRereadAfter + presence::SessionCache::kRefreshGrace);
  for (int i = 0; i < 2; ++i) {  // the failed re-read neither admits nor forgets the session
    auto during = access.requestAccessValidation(request(kToken, std::nullopt));
    ASSERT_FALSE(during) << i;
    EXPECT_EQ(during.error().kind, ErrorKind::Database) << i;
  }
  failing.failNext("FROM `user_sessions`", 0);  // back
  EXPECT_TRUE(access.requestAccessValidation(request(kToken, std::nullopt)));
}

TEST_F(AccessCheckTest, AReadThatRacedWithADropIsNotKept) {
  addSession(kToken, "u1", clock_.now() + 1h);
  AfterSessionRead racing(db());
  router::AccessCheck access(racing, outbox_, clock_);
  // The read sees the row; a logout deletes it and drops the session before the read's answer is kept.
  racing.action = [&] {
    ASSERT_TRUE(db().exec("DELETE FROM `user_sessions`"));
    presence::Sessions().drop(base::Sha256Hex(kToken));
  };
  ASSERT_TRUE(access.requestAccessValidation(request(kToken, std::nullopt))) << "admitted by what it read";
  auto next = access.requestAccessValidation(request(kToken, std::nullopt));
  ASSERT_FALSE(next) << "the stale read was kept";
  EXPECT_EQ(next.error().kind, ErrorKind::NotFound);
}

}  // namespace
