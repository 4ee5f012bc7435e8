#include "modules/notification/notification.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "database/fake_database.hpp"
#include "modules/database/database.hpp"
#include "socketclients/socketclients.hpp"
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

// Keeps every text frame it is given.
class Connection : public platform::http::WsConnection {
 public:
  bool sendText(std::string payload, std::string*) override {
    frames.push_back(std::move(payload));
    return true;
  }
  bool sendClose(int, std::string_view, std::string*) override { return true; }
  const std::map<std::string, std::string>& locals() const override { return locals_; }
  std::uint64_t id() const override { return 7001; }

  std::vector<std::string> frames;

 private:
  std::map<std::string, std::string> locals_;
};

// One user ("u1") with one open socket; a fake database in place of the real one.
class NotificationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = std::make_unique<Db>();
    db_ = db.get();
    database::SetDB(std::move(db));
    conn_ = std::make_shared<Connection>();
    auto client = std::make_shared<socketclients::SocketClient>(conn_);
    client->SessionId = "s1";
    client->UserId = "u1";
    socketclients::AddSocketClient(client);
  }
  void TearDown() override {
    socketclients::DeleteClientByConn(conn_);
    database::SetDB(nullptr);
  }

  Db* db_ = nullptr;
  std::shared_ptr<Connection> conn_;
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
    conn_->frames.clear();
    db_->failPrefix = c.fails ? "DELETE" : "";
    db_->affectedRows = c.affectedRows;
    testing_utils::LogCapture log;
    if (c.one) {
      notification::DeleteOneNotification("u1", "n1");
    } else {
      notification::DeleteAllNotifications("u1");
    }
    if (c.frame) {
      EXPECT_EQ(conn_->frames, std::vector<std::string>{c.frame}) << c.name;
    } else {
      EXPECT_TRUE(conn_->frames.empty()) << c.name;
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
  notification::AddNotification(request, failed);
  EXPECT_TRUE(conn_->frames.empty());
  EXPECT_TRUE(log.contains("Failed to create notification for user u1")) << log.all();
  EXPECT_EQ(failed.status, 200);

  db_->addRows({{"u1"}});
  db_->addRows({{"1"}});  // the count after the insert
  db_->failPrefix.clear();
  platform::http::Response stored;
  notification::AddNotification(request, stored);
  ASSERT_EQ(conn_->frames.size(), 1u);
  EXPECT_TRUE(conn_->frames[0].starts_with(R"({"Cmd":41,"Body":{"Notification":{)")) << conn_->frames[0];
  EXPECT_NE(conn_->frames[0].find(R"("TotalPages":1)"), std::string::npos) << conn_->frames[0];
  EXPECT_EQ(stored.status, 200);
}

}  // namespace
