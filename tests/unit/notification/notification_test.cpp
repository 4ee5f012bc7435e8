/*
 * These tests check that what clients are told about notifications agrees with what the database
 * did. Each one calls the notification module with a recording outbox, makes chosen SQL statements
 * fail through db_, and then compares the sent frames, the log and the stored rows. The module's
 * functions take no database argument: SetUp installs one globally and TearDown clears it.
 */
#include "modules/notification/notification.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fakes/failing_database.hpp"
#include "fakes/fake_outbox.hpp"
#include "fakes/scratch_database.hpp"
#include "fakes/shared_database.hpp"
#include "modules/database/database.hpp"
#include "socketclients/envelope.hpp"
#include "utils/log_capture.hpp"

namespace {

// One user ("u1") in a scratch database behind a failure switch; the outbox records what u1 is sent.
class NotificationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OPSDESK_REQUIRE_SCRATCH_DB(shared_.scratch);
    shared_.install();
    // Rows are prepared and counted through inner_, past the failure switch, so this work cannot
    // use up a failure meant for the module.
    inner_ = &shared_.inner();
    db_ = &shared_.failing();
    ASSERT_TRUE(database::Migrate<database::User>(*inner_));
    ASSERT_TRUE(database::Migrate<database::Notification>(*inner_));
    // The user row is needed because AddNotification reads its receivers from the users table.
    database::User user;
    user.Id = "u1";
    user.Username = "u1";
    ASSERT_TRUE(database::Insert(*inner_, user));
  }
  // Runs before the fixture's members are destroyed, so the global handle is cleared while shared_
  // still exists.
  void TearDown() override { database::SetDB(nullptr); }

  // A failed ASSERT ends only this helper, not the test that called it.
  void addNotification(const std::string& id, const std::string& userId) {
    database::Notification row;
    row.Id = id;
    row.UserId = userId;
    row.Title = "t";
    row.CreatedAt = structs::Now();
    ASSERT_TRUE(database::Insert(*inner_, row));
  }
  std::int64_t stored() {
    // The empty condition counts the rows of all users. On an error the result is -1, which no
    // expected count can match.
    auto count = database::Count<database::Notification>(*inner_, "", {});
    EXPECT_TRUE(count) << count.error().message;
    return count ? *count : -1;
  }

  // The frames u1's pages would get, as envelope text.
  std::vector<std::string> frames() const {
    std::vector<std::string> out;
    for (const auto& s : outbox_.sent()) {
      // Method and receiver are checked for each message, so callers need to compare only the
      // envelope text.
      EXPECT_EQ(s.method, "SendMessageToUser");
      EXPECT_EQ(s.target, "u1");
      out.push_back(socketclients::EncodeSendSocketMessage({s.cmd, s.body}).value());
    }
    return out;
  }

  fakes::SharedScratchDatabase shared_;
  platform::db::Database* inner_ = nullptr;
  fakes::FailingDatabase* db_ = nullptr;
  fakes::FakeOutbox outbox_;
};

// A client is told that notifications were deleted only when the statement succeeded; "no row matched"
// is a success.
TEST_F(NotificationTest, DeletionsAreAnnouncedOnlyAfterTheirStatementSucceeded) {
  struct Case {
    const char* name;
    bool fails;
    const char* owner;  // of notification n1
    bool one;           // DeleteOneNotification, else DeleteAllNotifications
    const char* frame;  // nullptr: nothing sent
    std::int64_t left;  // notifications stored afterwards
  };
  // In the fourth case u1 asks to delete n1, which belongs to u2: the row stays, so one is left,
  // yet frame 43 is still sent.
  const Case cases[] = {
      {"all deleted", false, "u1", false, R"({"Cmd":42,"Body":null})", 0},
      {"all fails", true, "u1", false, nullptr, 1},
      {"one deleted", false, "u1", true, R"({"Cmd":43,"Body":"n1"})", 0},
      {"one not the user's", false, "u2", true, R"({"Cmd":43,"Body":"n1"})", 1},
      {"one fails", true, "u1", true, nullptr, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    outbox_.clear();
    // The cases share one database, so each starts by emptying the table; the condition "1 = 1"
    // matches every row. This must come before failNext, whose pattern is also a DELETE on
    // notifications.
    ASSERT_TRUE(database::Delete<database::Notification>(*inner_, "1 = 1"));
    addNotification("n1", c.owner);
    if (c.fails) db_->failNext("DELETE FROM `notifications`");
    testing_utils::LogCapture log;
    if (c.one) {
      notification::DeleteOneNotification(outbox_, "u1", "n1");
    } else {
      notification::DeleteAllNotifications(outbox_, "u1");
    }
    if (c.frame) {
      EXPECT_EQ(frames(), std::vector<std::string>{c.frame});
    } else {
      EXPECT_TRUE(frames().empty());
      EXPECT_TRUE(log.contains("Lost connection to server during query")) << log.all();
    }
    EXPECT_EQ(stored(), c.left);
  }
}

TEST_F(NotificationTest, ANotificationThatWasNotStoredIsNotPushed) {
  structs::AddNotificationRequest request;
  request.Type = 1;
  request.Title = "Maintenance";
  request.UserIds = {"u1"};

  // The receiver can be read here and only storing fails, so the 500 comes from the insert alone.
  db_->failNext("INSERT INTO `notifications`");
  testing_utils::LogCapture log;
  platform::http::Response failed;
  notification::AddNotification(outbox_, request, failed);
  EXPECT_TRUE(frames().empty());
  EXPECT_TRUE(log.contains("Failed to create notification for user u1")) << log.all();
  EXPECT_EQ(failed.status, 500) << "the caller is not told it was stored";
  EXPECT_EQ(stored(), 0);

  // Receivers that cannot be read are neither taken for nobody (422) nor skipped.
  db_->failNext("FROM `users`");
  platform::http::Response unread;
  notification::AddNotification(outbox_, request, unread);
  // Unreadable receivers give 503 and a failed insert 500, which keeps the two causes apart for
  // the caller.
  EXPECT_EQ(unread.status, 503);
  EXPECT_TRUE(frames().empty());
  EXPECT_EQ(stored(), 0);

  // The same request now succeeds, as each injected failure was used up by one call. This local
  // hides the fixture's stored(), hence this->stored() below.
  platform::http::Response stored;
  notification::AddNotification(outbox_, request, stored);
  const auto sent = frames();
  ASSERT_EQ(sent.size(), 1u);
  // Only the start of the frame and the page count are compared, leaving the notification's other
  // fields open; one stored row makes one page.
  EXPECT_TRUE(sent[0].starts_with(R"({"Cmd":41,"Body":{"Notification":{)")) << sent[0];
  EXPECT_NE(sent[0].find(R"("TotalPages":1)"), std::string::npos) << sent[0];
  EXPECT_EQ(stored.status, 200);
  EXPECT_EQ(this->stored(), 1);
}

}  // namespace
