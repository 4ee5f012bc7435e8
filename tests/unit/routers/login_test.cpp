// The login against a real MariaDB (skipped without OPSDESK_TEST_DB_*) behind a failure switch: a user
// that cannot be read is answered 503 and counts as no failure; a session that cannot be stored hands
// out no token.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "base/base64.hpp"
#include "base/sha256.hpp"
#include "fakes/fake_clock.hpp"
#include "fakes/shared_database.hpp"
#include "modules/administration/loginthrottle.hpp"
#include "modules/database/database.hpp"
#include "modules/utils/utils.hpp"
#include "routers/router/api/v1/user/auth.hpp"

namespace {

class LoginTest : public testing::Test {
 protected:
  void SetUp() override {
    OPSDESK_REQUIRE_SCRATCH_DB(shared_.scratch);
    shared_.install();
    database::MigrateAll(db());
    database::User user;
    user.Id = "u1";
    user.Username = "alice";
    user.Password = utils::HashPassword("alice-pw").value();
    ASSERT_TRUE(database::Insert(db(), user));
  }

  platform::db::Database& db() { return shared_.inner(); }

  platform::http::Response login() {
    platform::http::Request req;
    req.method = "POST";
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = nlohmann::json{{"Username", "alice"}, {"Password", base::Base64Encode("alice-pw")}}.dump();
    req.remoteAddress = "127.0.0.1";
    platform::http::Response res;
    api::user::UserLogin(throttle_, req, res);
    return res;
  }
  std::int64_t sessions() { return database::Count<database::UserSession>(db()).value_or(-1); }

  fakes::SharedScratchDatabase shared_;
  fakes::FakeClock clock_{structs::Now()};
  // One failure would lock the account: a failed read counted as one shows at the next login.
  administration::LoginThrottle throttle_{clock_, {.accountFailures = 1, .addressFailures = 1}};
};

TEST_F(LoginTest, AnUnreadableUserIsUnavailableAndAnUnstoredSessionHandsOutNoToken) {
  shared_.failing().failNext("FROM `users`");
  auto unread = login();
  EXPECT_EQ(unread.status, 503);
  EXPECT_EQ(unread.header("Retry-After"), "5");

  shared_.failing().failNext("INSERT INTO `user_sessions`");
  auto unstored = login();
  EXPECT_EQ(unstored.status, 500);
  EXPECT_EQ(unstored.body.find("Session"), std::string::npos) << unstored.body;
  EXPECT_EQ(sessions(), 0);

  auto ok = login();
  ASSERT_EQ(ok.status, 200) << ok.body;
  const std::string token = nlohmann::json::parse(ok.body).at("Session").get<std::string>();
  EXPECT_EQ(database::Count<database::UserSession>(db(), "`id` = ?", {base::Sha256Hex(token)}).value_or(0), 1);
}

}  // namespace
