// Presence, session lists and the role- and permission-addressed deliveries against a real MariaDB
// (skipped without OPSDESK_TEST_DB_*), with a recording outbox and a fake clock.
#include "modules/presence/presence.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "base/protocol.hpp"
#include "fakes/failing_database.hpp"
#include "fakes/scratch_database.hpp"
#include "modules/database/database.hpp"
#include "fakes/fake_clock.hpp"
#include "fakes/fake_outbox.hpp"
#include "modules/receivers/receivers.hpp"

namespace {

using namespace std::chrono_literals;
using socketclients::Json;

// Runs the presence and receivers functions against a scratch database, then checks the rows they
// leave and the messages they send. The helpers insert the rows; the code under test gets the
// database, plain or wrapped in a FailingDatabase, with the recording outbox and, where it needs
// the time, the fake clock. Assertions read rows back through db(), past any wrapper, so an
// injected failure can't disturb them. GoogleTest builds a new fixture for each test, so outbox
// and clock state never carries over.
class PresenceTest : public testing::Test {
 protected:
  void SetUp() override {
    OPSDESK_REQUIRE_SCRATCH_DB(scratch_);
    database::MigrateAll(scratch_.db());
  }
  database::Database& db() { return scratch_.db(); }

  void addUser(const std::string& id, const std::string& roleId) {
    database::User user;
    user.Id = id;
    user.Username = "name-" + id;
    user.RoleId = roleId;
    // A failed ASSERT returns from this helper only; the calling test runs on without the row.
    ASSERT_TRUE(database::Insert(db(), user));
  }
  void addSession(const std::string& id, const std::string& userId, structs::TimePoint expiresAt) {
    database::UserSession session;
    session.Id = id;
    // Sent lists carry this value but not Id, so the fixed prefix is how a test recognises a
    // session: "s1" becomes "del-s1".
    session.IdForDeletion = "del-" + id;
    session.UserId = userId;
    session.UserAgent = "agent-" + id;
    session.ExpiresAt = expiresAt;
    ASSERT_TRUE(database::Insert(db(), session));
  }
  void grant(const std::string& roleId, const std::string& permission) {
    database::RolePermission row{roleId, permission};
    ASSERT_TRUE(database::Insert(db(), row));
  }

  fakes::ScratchDatabase scratch_;
  // Stored and sent times are compared with clock_.now() for equality, which needs a clock that
  // stands still between advances.
  fakes::FakeClock clock_{structs::Now()};
  fakes::FakeOutbox outbox_;
};

TEST_F(PresenceTest, ComingOnlineAndGoingOfflineTellCountPresenceAndSessionsInOrder) {
  addUser("u1", "r1");
  addSession("s1", "u1", clock_.now() + 1h);
  addSession("s2", "u1", clock_.now() - 1s);
  fakes::FailingDatabase failing(db());
  presence::StoredPresence presence(failing, outbox_, clock_);

  // Folds the three outcomes into one word: a failed read gives its error kind, otherwise the flag
  // gives "expired" or "valid".
  auto expiry = [&](const std::string& id) -> std::string {
    auto expired = presence.SessionExpired(id);
    if (!expired) return std::string(base::ErrorKindName(expired.error().kind));
    return *expired ? "expired" : "valid";
  };
  EXPECT_EQ(expiry("s1"), "valid");
  EXPECT_EQ(expiry("s2"), "expired");
  EXPECT_EQ(expiry("gone"), "valid") << "a session that no longer exists is served as valid";
  // Uses s2, just reported as expired, so "database" can only come from the failed read. The
  // failure is used up here, and CameOnline can read sessions through the same wrapper.
  failing.failNext("FROM `user_sessions`");
  EXPECT_EQ(expiry("s2"), "database") << "a failed read is neither expired nor valid";

  // CameOnline doesn't register the socket here; the outbox has to show it as connected
  // beforehand, since the count and both statuses sent below reflect these fields.
  outbox_.connections = 1;
  outbox_.connectedUsers = {"u1"};
  outbox_.connectedSessions = {"s1"};
  presence.CameOnline({"u1", "s1", {}});
  auto touched = presence::FindSession(db(), "s1");
  ASSERT_TRUE(touched);
  EXPECT_EQ(touched->LastUsed, clock_.now());
  // 604800 seconds are 7 days (7 * 86400). The row was stored with one hour left, so this value
  // proves a renewal.
  EXPECT_EQ(touched->ExpiresAt, clock_.now() + std::chrono::seconds(604800));

  auto sent = outbox_.sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].cmd, utils::SentCmdUpdateConnectedUsers);
  EXPECT_EQ(sent[0].body, Json(1));
  EXPECT_EQ(sent[1].cmd, utils::SentCmdUpdateUsers);
  EXPECT_EQ(sent[1].topic, "/users");
  // LastOnline is still the zero time because addUser never sets it and coming online doesn't
  // either.
  EXPECT_EQ(sent[1].body, (Json{{"UserId", "u1"}, {"ConnectionStatus", 1}, {"LastOnline", "0001-01-01T00:00:00Z"}}));
  EXPECT_EQ(sent[2].cmd, utils::SentCmdUpdateUserSessions);
  EXPECT_EQ(sent[2].method, "SendMessageToUserWithTopic");
  EXPECT_EQ(sent[2].topic, "/user-profile");
  EXPECT_EQ(sent[2].target, "u1");
  EXPECT_EQ(sent[2].ignored, "s1");
  // Both sessions are listed, the expired s2 included, as offline.
  ASSERT_EQ(sent[2].body.size(), 2u);
  for (const auto& entry : sent[2].body) {
    const bool online = entry["IdForDeletion"] == "del-s1";
    EXPECT_EQ(entry["ConnectionStatus"], online ? 1 : 0) << entry.dump();
    EXPECT_FALSE(entry.contains("Id")) << "the stored id is never sent";
  }

  outbox_.clear();
  // Moves time on so that the LastOnline expected below can't be mistaken for the moment of coming
  // online.
  clock_.advance(5min);
  outbox_.connections = 0;
  outbox_.connectedUsers.clear();
  outbox_.connectedSessions.clear();
  presence.WentOffline({"u1", "s1", {}});
  sent = outbox_.sent();
  ASSERT_EQ(sent.size(), 3u);
  // The session list goes first here, whereas on coming online it went last.
  EXPECT_EQ(sent[0].cmd, utils::SentCmdUpdateUserSessions);
  EXPECT_EQ(sent[1].cmd, utils::SentCmdUpdateConnectedUsers);
  EXPECT_EQ(sent[1].body, Json(0));
  EXPECT_EQ(sent[2].cmd, utils::SentCmdUpdateUsers);
  EXPECT_EQ(sent[2].body,
            (Json{{"UserId", "u1"}, {"ConnectionStatus", 0}, {"LastOnline", structs::FormatRfc3339(clock_.now())}}));
}

TEST_F(PresenceTest, AListOrPresenceThatCannotBeReadIsNotSent) {
  addUser("u1", "r1");
  addSession("s1", "u1", clock_.now() + 1h);
  fakes::FailingDatabase failing(db());
  failing.failAlways("FROM `user_sessions`");
  EXPECT_EQ(presence::GetUserSessions(failing, outbox_, "u1").error().kind, base::ErrorKind::Database);
  presence::UpdateUserSessionsForUser(failing, outbox_, "u1", "");
  EXPECT_TRUE(outbox_.sent().empty()) << "an empty list would read as \"no sessions\"";

  // Adds to the failure on sessions set above, so now neither table can be read.
  failing.failAlways("FROM `users`");
  presence::UpdateConnectedUsers(failing, outbox_, "u1");
  auto sent = outbox_.sent();
  ASSERT_EQ(sent.size(), 1u) << "the count needs no read; the presence is not sent without LastOnline";
  EXPECT_EQ(sent[0].cmd, utils::SentCmdUpdateConnectedUsers);

  // A count of 0 lifts the standing failure on this table, so the next lookup really runs and
  // finds no row.
  failing.failNext("FROM `users`", 0);
  presence::UpdateConnectedUsers(failing, outbox_, "gone");  // no such user: sent with the zero time
  sent = outbox_.sent();
  // The outbox wasn't cleared: one count from the failed call, then a count and a presence from
  // this one, which puts the presence at index 2.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2].body["LastOnline"], structs::FormatRfc3339(structs::ZeroTime()));
}

TEST_F(PresenceTest, AUserWithoutSessionsHasANullListAndClosingDeletesEverySession) {
  addUser("u1", "r1");
  // Shares u1's role but must keep its session, which shows that deletion goes by user.
  addUser("u2", "r1");
  addSession("s1", "u1", clock_.now() + 1h);
  addSession("s2", "u1", clock_.now() + 1h);
  addSession("s3", "u2", clock_.now() + 1h);
  EXPECT_EQ(structs::ToJson(presence::GetUserSessions(db(), outbox_, "nobody").value()), Json(nullptr));

  presence::CloseAndDeleteAllUserConnections(db(), outbox_, "u1");
  EXPECT_EQ(outbox_.closedUsers(), std::vector<std::string>{"u1"});
  EXPECT_FALSE(presence::FindSession(db(), "s1"));
  EXPECT_FALSE(presence::FindSession(db(), "s2"));
  EXPECT_TRUE(presence::FindSession(db(), "s3"));
}

TEST_F(PresenceTest, RoleAndPermissionDeliveriesResolveTheirUsersFromTheRows) {
  addUser("a", "r1");
  addUser("b", "r2");
  // Holds only p.other, so c turning up among the p.view holders would mean the permission isn't
  // being matched.
  addUser("c", "r3");
  grant("r1", "p.view");
  grant("r2", "p.view");
  grant("r3", "p.other");

  receivers::SendMessageToUsersByRoleId(db(), outbox_, "r2", utils::SentCmdRolePermissionsUpdated, Json(1));
  receivers::BroadcastMessageToUsersWithPermissionAndTopic(db(), outbox_, "p.view", "/group-tasks/Demo",
                                                           utils::SentCmdReloadingGroupTasks, Json("Demo"));
  // With no holders the outbox is still called, with an empty user list, so this adds a third
  // record.
  receivers::BroadcastMessageToUsersWithPermissionAndTopic(db(), outbox_, "p.none", "/group-tasks/Demo",
                                                           utils::SentCmdReloadingGroupTasks, Json("Demo"));
  auto sent = outbox_.sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].method, "SendMessageToUsers");
  EXPECT_EQ(sent[0].users, std::vector<std::string>{"b"});
  EXPECT_EQ(sent[1].method, "SendMessageToUsersWithTopic");
  EXPECT_EQ(sent[1].topic, "/group-tasks/Demo");
  std::vector<std::string> holders = sent[1].users;
  // The holders' order isn't part of the contract, so they are sorted before comparing.
  std::sort(holders.begin(), holders.end());
  EXPECT_EQ(holders, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(sent[2].users.empty()) << "a permission nobody holds reaches nobody";

  outbox_.clear();
  // The same call reached a and b above; with no subscriber on the topic it must not get as far as
  // a send.
  outbox_.anySubscribed = false;
  receivers::BroadcastMessageToUsersWithPermissionAndTopic(db(), outbox_, "p.view", "/group-tasks/Demo",
                                                           utils::SentCmdReloadingGroupTasks, Json("Demo"));
  EXPECT_TRUE(outbox_.sent().empty()) << "nobody on the topic";
}

}  // namespace
