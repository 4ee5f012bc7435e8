#include "modules/notification/notification.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "database/fake_database.hpp"
#include "modules/database/database.hpp"
#include "fakes/fake_outbox.hpp"
#include "socketclients/envelope.hpp"
#include "utils/log_capture.hpp"

namespace {

// The scripted fake, plus: statements whose SQL starts with `failPrefix` fail.
class Db : public testing_db::FakeDatabase {
 public:
  std::string failPrefix;

  std::expected<testing_db::ExecResult, testing_db::Error> exec(std::string_view sql,
                                                                std::span<const testing_db::Param> params) override {
    if (!failPrefix.empty() && sql.starts_with(failPrefix)) {
      statements.push_back({std::string(sql), {params.begin(), params.end()}});
      return std::unexpected(testing_db::Error{2013, "Lost connection to server during query"});
    }
    return FakeDatabase::exec(sql, params);
  }
};

// One user ("u1"); a fake database in place of the real one, and the outbox records what u1 is sent.
class NotificationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = std::make_unique<Db>();
    db_ = db.get();
    database::SetDB(std::move(db));
  }
  void TearDown() override { database::SetDB(nullptr); }

  // The frames u1's pages would get, as envelope text.
  std::vector<std::string> frames() const {
    std::vector<std::string> out;
    for (const auto& s : outbox_.sent()) {
      EXPECT_EQ(s.method, "SendMessageToUser");
      EXPECT_EQ(s.target, "u1");
      out.push_back(socketclients::EncodeSendSocketMessage({s.cmd, s.body}).value());
    }
    return out;
  }

  Db* db_ = nullptr;
  fakes::FakeOutbox outbox_;
};

// A client is told that notifications were deleted only when the statement succeeded; "no row matched"
// is a success.
TEST_F(NotificationTest, DeletionsAreAnnouncedOnlyAfterTheirStatementSucceeded) {
  struct Case {
    const char* name;
    bool fails;
    std::uint64_t affectedRows;
    bool one;  // DeleteOneNotification, else DeleteAllNotifications
    const char* frame;  // nullptr: nothing sent
  };
  const Case cases[] = {
      {"all deleted", false, 3, false, R"({"Cmd":42,"Body":null})"},
      {"all fails", true, 0, false, nullptr},
      {"one deleted", false, 1, true, R"({"Cmd":43,"Body":"n1"})"},
      {"one not the user's", false, 0, true, R"({"Cmd":43,"Body":"n1"})"},
      {"one fails", true, 0, true, nullptr},
  };
  for (const auto& c : cases) {
    outbox_.clear();
    db_->failPrefix = c.fails ? "DELETE" : "";
    db_->affectedRows = c.affectedRows;
    testing_utils::LogCapture log;
    if (c.one) {
      notification::DeleteOneNotification(outbox_, "u1", "n1");
    } else {
      notification::DeleteAllNotifications(outbox_, "u1");
    }
    if (c.frame) {
      EXPECT_EQ(frames(), std::vector<std::string>{c.frame}) << c.name;
    } else {
      EXPECT_TRUE(frames().empty()) << c.name;
      EXPECT_TRUE(log.contains("Lost connection to server during query")) << c.name << log.all();
    }
  }
}

TEST_F(NotificationTest, ANotificationThatWasNotStoredIsNotPushed) {
  structs::AddNotificationRequest request;
  request.Type = 1;
  request.Title = "Maintenance";
  request.UserIds = {"u1"};

  db_->addRows({{"u1"}});  // the receiver
  db_->failPrefix = "INSERT";
  testing_utils::LogCapture log;
  platform::http::Response failed;
  notification::AddNotification(outbox_, request, failed);
  EXPECT_TRUE(frames().empty());
  EXPECT_TRUE(log.contains("Failed to create notification for user u1")) << log.all();
  EXPECT_EQ(failed.status, 200);

  db_->addRows({{"u1"}});
  db_->addRows({{"1"}});  // the count after the insert
  db_->failPrefix.clear();
  platform::http::Response stored;
  notification::AddNotification(outbox_, request, stored);
  const auto sent = frames();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].starts_with(R"({"Cmd":41,"Body":{"Notification":{)")) << sent[0];
  EXPECT_NE(sent[0].find(R"("TotalPages":1)"), std::string::npos) << sent[0];
  EXPECT_EQ(stored.status, 200);
}

}  // namespace
