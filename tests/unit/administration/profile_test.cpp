// The own-profile change against a real MariaDB (skipped without OPSDESK_TEST_DB_*): what the clients
// are told follows what was stored; a change whose write fails is neither announced nor closes pages.
#include "modules/administration/profile.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/base64.hpp"
#include "base/protocol.hpp"
#include "fakes/scratch_database.hpp"
#include "fakes/fake_outbox.hpp"
#include "modules/database/database.hpp"
#include "modules/utils/utils.hpp"
#include "utils/log_capture.hpp"

namespace {

// Each test starts from a freshly migrated scratch database holding users u1 and u2, both with the
// password "old-password". The operation under test reaches it through the process-wide handle,
// acts for caller_ (user u1 on session s1) and reports to outbox_, a fake that records messages
// and closed users for the tests to read.
class ProfileTest : public testing::Test {
 protected:
  void SetUp() override {
    OPSDESK_REQUIRE_SCRATCH_DB(scratch_);
    database::MigrateAll(scratch_.db());
    for (const char* id : {"u1", "u2"}) {
      database::User user;
      user.Id = id;
      user.Username = std::string("name-") + id;
      user.Email = std::string(id) + "@example.com";
      user.Password = utils::HashPassword("old-password").value();
      ASSERT_TRUE(database::Insert(scratch_.db(), user));
    }
    // The operation works on the process's shared handle; this test hands it the scratch database.
    database::SetDB(scratch_.release());
    // Set last, because gtest runs TearDown even after SetUp skipped or failed an assertion; the
    // flag then still says that the shared handle was not replaced.
    lent_ = true;
  }
  void TearDown() override {
    if (lent_) database::SetDB(nullptr);
  }

  // Makes every later UPDATE of `users` fail inside the database.
  void failUserUpdates() {
    // A BEFORE trigger that signals an error aborts the statement, so the row keeps its old values
    // while SELECT and INSERT on the table still work.
    ASSERT_TRUE(
        database::DB().exec("CREATE TRIGGER refuse_user_updates BEFORE UPDATE ON users FOR EACH ROW "
                           "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused by the test'"));
  }
  // Reads one column of u1 straight from the table. A failed query, a missing row and a NULL all
  // come back as "", and the column name goes into the SQL as it is, so pass literals.
  std::string stored(const char* column) {
    auto rs = database::DB().query(std::string("SELECT ") + column + " FROM users WHERE id = 'u1'");
    return rs && !rs->rows.empty() ? rs->rows[0][0].value_or("") : "";
  }

  fakes::ScratchDatabase scratch_;
  fakes::FakeOutbox outbox_;
  const base::Caller caller_{"u1", "s1", {}};
  bool lent_ = false;
};

TEST_F(ProfileTest, AStoredChangeIsAnnouncedToTheSenderThenToEveryOtherPage) {
  administration::UpdateUserProfile(outbox_, caller_, {{"email", "new@example.com"}, {"username", "renamed"}});
  EXPECT_EQ(stored("email"), "new@example.com");
  EXPECT_EQ(stored("username"), "renamed");
  // The request's lower-case keys come back as "Username" and "Email", and both receivers get this
  // same body.
  const socketclients::Json body{{"UserId", "u1"},
                                 {"Changes", {{"Username", "renamed"}, {"Email", "new@example.com"}}}};
  auto sent = outbox_.sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].method, "SendMessageOnlyToSessionId");
  EXPECT_EQ(sent[0].target, "s1");
  EXPECT_EQ(sent[1].method, "BroadcastMessageExceptUserSessionId");
  EXPECT_EQ(sent[1].ignored, "s1");
  for (const auto& s : sent) {
    EXPECT_EQ(s.cmd, utils::SentCmdUserProfileUpdated);
    EXPECT_EQ(s.body, body);
  }
}

TEST_F(ProfileTest, AChangeWhoseWriteFailsSendsNothingAndLogsAnError) {
  failUserUpdates();
  struct Case {
    const char* name;
    nlohmann::json changes;
  };
  // The password case gives the correct old password, Base64-encoded, so that it fails at the
  // write and not at the password check.
  const Case cases[] = {
      {"address", {{"email", "new@example.com"}}},
      {"password",
       {{"oldPassword", base::Base64Encode("old-password")}, {"newPassword", base::Base64Encode("new-pw-123")}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_utils::LogCapture log;
    outbox_.clear();
    administration::UpdateUserProfile(outbox_, caller_, c.changes);
    EXPECT_TRUE(outbox_.sent().empty());
    EXPECT_TRUE(outbox_.closedUsers().empty()) << "no page is closed for a password that did not change";
    EXPECT_TRUE(log.contains("Failed to update the account of user u1")) << log.all();
  }
  EXPECT_EQ(stored("email"), "u1@example.com");
}

TEST_F(ProfileTest, APasswordChangeClosesThePagesOnlyOnceTheSessionsAreDeleted) {
  ASSERT_TRUE(database::DB().exec(
      "CREATE TRIGGER refuse_session_deletes BEFORE DELETE ON user_sessions FOR EACH ROW "
      "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused by the test'"));
  database::UserSession session;
  session.Id = "s1";
  session.UserId = "u1";
  // The trigger fires per row, so without a stored session the delete would match nothing and
  // succeed.
  ASSERT_TRUE(database::Insert(database::DB(), session));

  testing_utils::LogCapture log;
  administration::UpdateUserProfile(
      outbox_, caller_,
      {{"oldPassword", base::Base64Encode("old-password")}, {"newPassword", base::Base64Encode("new-pw-123")}});
  EXPECT_TRUE(outbox_.closedUsers().empty()) << "the session still admits: its pages are not told it ended";
  EXPECT_TRUE(outbox_.sent().empty());
  EXPECT_TRUE(log.contains("Failed to delete the sessions of user u1")) << log.all();
  EXPECT_EQ(database::Count<database::UserSession>(database::DB()).value_or(-1), 1);

  ASSERT_TRUE(database::DB().exec("DROP TRIGGER refuse_session_deletes"));
  // The first call had already stored its new password although the session stayed, so this one
  // must give "new-pw-123" as the old password. With the trigger gone the delete succeeds and u1's
  // pages are closed.
  administration::UpdateUserProfile(
      outbox_, caller_,
      {{"oldPassword", base::Base64Encode("new-pw-123")}, {"newPassword", base::Base64Encode("third-pw-1")}});
  EXPECT_EQ(outbox_.closedUsers(), std::vector<std::string>{"u1"});
  EXPECT_EQ(database::Count<database::UserSession>(database::DB()).value_or(-1), 0);
}

}  // namespace
