// The hub's dispatch over the server's own command table: for every command, permission held or not,
// body valid or not, the hub calls the handler, answers SentCmdErrorNoPermissions, or ignores the
// message with its log line. The handlers are replaced by a recorder, the registry is the hub's own,
// the outbox and the permissions are fakes: no database.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/protocol.hpp"
#include "fakes/fake_clock.hpp"
#include "fakes/fake_outbox.hpp"
#include "fakes/fake_process_runner.hpp"
#include "fakes/fake_ws_connection.hpp"
#include "modules/database/database.hpp"
#include "modules/grouptasks/runtime.hpp"
#include "modules/systempermissions/systempermissions.hpp"
#include "socketserver/hub.hpp"
#include "utils/log_capture.hpp"

namespace {

using fakes::FakeOutbox;
using fakes::FakeWsConnection;
using socketserver::BodyKey;
using socketserver::Command;
using socketserver::CommandTable;
using socketserver::JsonType;
using socketserver::PermissionRule;

// Grants the permissions it holds, the category ones in their converted form ("x.demo.y").
class FakePermissions final : public socketserver::PermissionCheck {
 public:
  std::set<std::string> granted;
  std::vector<std::string> asked;

  bool HasPermission(const std::string&, const std::string& permission) override {
    asked.push_back(permission);
    return granted.contains(permission);
  }
  bool HasXYPermission(const std::string& userId, const std::string& permission, const std::string& category) override {
    return HasPermission(userId, systempermissions::ConvertXYPermission(permission, category));
  }
};

class FakePresence final : public presence::Presence {
 public:
  std::set<std::string> expired;
  std::set<std::string> unreadable;  // sessions whose read fails as the database's would
  std::vector<std::string> events;  // "deleted s1", "online u1 s1", "offline u1 s1"

  base::Result<bool> SessionExpired(const std::string& sessionId) override {
    if (unreadable.contains(sessionId)) return base::Fail(base::ErrorKind::Database, "Lost connection");
    return expired.contains(sessionId);
  }
  void DeleteSession(const std::string& sessionId) override { events.push_back("deleted " + sessionId); }
  void CameOnline(const base::Caller& c) override { events.push_back("online " + c.userId + " " + c.sessionId); }
  void WentOffline(const base::Caller& c) override { events.push_back("offline " + c.userId + " " + c.sessionId); }
};

// What the group task handlers would work with; the tests' handlers never touch it, and its database is
// the shared handle that no test opens.
struct GroupTasksRuntime {
  explicit GroupTasksRuntime(socketclients::Outbox& outbox)
      : locks(clock, outbox),
        live(clock, outbox),
        runtime{database::DB(), outbox, processes, clock, locks, categories, scripts, live} {}
  fakes::FakeClock clock;
  fakes::FakeProcessRunner processes;
  grouptasks::StepLocks locks;
  cache::CategoryGroups categories;
  grouptasks::ScriptSlots scripts{1};
  grouptasks::LiveOutputs live;
  grouptasks::Runtime runtime;
};

struct Call {
  int cmd;
  std::string userId;
  std::string sessionId;
  nlohmann::json body;
};

// One hub with its own registry and fakes. Events are posted, then drain() runs the hub on the test
// thread until everything posted so far is handled. By default every handler of the table is replaced
// by one that records the call; Handlers::AsGiven keeps the table's own.
enum class Handlers { Recorded, AsGiven };

class HubFixture {
 public:
  explicit HubFixture(CommandTable table, Handlers handlers = Handlers::Recorded)
      : hub_(services_, presence_, permissions_,
             handlers == Handlers::Recorded ? record(std::move(table)) : std::move(table)) {}

  std::shared_ptr<FakeWsConnection> connect(const std::string& userId = "u1", const std::string& sessionId = "s1") {
    std::map<std::string, std::string> locals;
    if (!userId.empty()) locals["userId"] = userId;
    if (!sessionId.empty()) locals["sessionId"] = sessionId;
    return connectWith(std::move(locals));
  }
  std::shared_ptr<FakeWsConnection> connectWith(std::map<std::string, std::string> locals) {
    auto conn = std::make_shared<FakeWsConnection>(nextId_++, std::move(locals));
    hub_.PostRegister(conn, {});
    return conn;
  }
  void send(const std::shared_ptr<FakeWsConnection>& conn, int cmd, const nlohmann::json& body) {
    hub_.PostMessage(conn, nlohmann::json{{"Cmd", cmd}, {"Body", body}}.dump(), {});
  }
  void sendText(const std::shared_ptr<FakeWsConnection>& conn, std::string text) {
    hub_.PostMessage(conn, std::move(text), {});
  }
  // The last event stops the hub when it is taken; run() returns after handling it.
  void drain() {
    hub_.PostRegister(std::make_shared<FakeWsConnection>(0), [this] { hub_.stop(); });
    hub_.run();
  }

  socketserver::Hub& hub() { return hub_; }
  socketclients::Registry registry_;
  FakeOutbox outbox_;
  GroupTasksRuntime groupTasks_{outbox_};
  socketserver::HubServices services_{registry_, outbox_, groupTasks_.runtime};
  FakePresence presence_;
  FakePermissions permissions_;
  std::vector<Call> calls_;

 private:
  CommandTable record(CommandTable table) {
    for (auto& command : table) {
      command.run = [this, number = command.number](const socketserver::CommandCall& call) {
        calls_.push_back(Call{number, call.caller.userId, call.caller.sessionId, call.body});
      };
    }
    return table;
  }

  socketserver::Hub hub_;
  std::uint64_t nextId_ = 1;
};

nlohmann::json sample(JsonType type) {
  switch (type) {
    case JsonType::String:
      return "x";
    case JsonType::Number:
      return 1.5;
    case JsonType::Boolean:
      return true;
    case JsonType::Object:
      return nlohmann::json::object();
    case JsonType::Any:
      return nlohmann::json::array({1});
  }
  return nullptr;
}

// A value of another JSON type than `type` (Any has none).
nlohmann::json wrong(JsonType type) { return type == JsonType::String ? nlohmann::json(5) : nlohmann::json("5"); }

// The rule's keys filled so that the rule asks for a permission of category "Demo": a ByPrefix rule
// takes its first case, an AnyOf rule its first rule.
void fillRuleKeys(const PermissionRule& rule, nlohmann::json& body) {
  switch (rule.kind) {
    case PermissionRule::Kind::Category:
      body[rule.category.key] = rule.category.prefix + "Demo";
      break;
    case PermissionRule::Kind::AnyOf:
      if (!rule.anyOf.empty()) fillRuleKeys(rule.anyOf[0], body);
      break;
    case PermissionRule::Kind::ByPrefix:
      body[rule.key] = rule.cases.at(0).prefix + "Demo";
      fillRuleKeys(rule.cases[0].rule, body);
      break;
    default:
      break;
  }
}

// Every key of the schema with a value of its type, and the rule's keys.
nlohmann::json validBody(const Command& command) {
  nlohmann::json body = nlohmann::json::object();
  fillRuleKeys(command.permission, body);
  for (const BodyKey& key : command.body) {
    if (!body.contains(key.name)) body[key.name] = sample(key.type);
  }
  return body;
}

// The permissions that satisfy the rule for the body of validBody.
std::set<std::string> grantFor(const PermissionRule& rule) {
  switch (rule.kind) {
    case PermissionRule::Kind::System:
      return {rule.permission};
    case PermissionRule::Kind::Category:
      return {systempermissions::ConvertXYPermission(rule.permission, "Demo")};
    case PermissionRule::Kind::AnyOf:
      return rule.anyOf.empty() ? std::set<std::string>{} : grantFor(rule.anyOf[0]);
    case PermissionRule::Kind::ByPrefix:
      return grantFor(rule.cases.at(0).rule);
    default:
      return {};
  }
}

const std::string kRefusal = R"({"Cmd":25,"Body":null})";

struct Outcome {
  bool called = false;
  bool refused = false;  // SentCmdErrorNoPermissions to the session
  std::string logged;    // a line the hub must have written
};

Outcome dispatch(const Command& command, const nlohmann::json& body, bool held, std::string* log = nullptr) {
  testing_utils::LogCapture capture;
  HubFixture f(socketserver::InboundCommands());
  if (held) f.permissions_.granted = grantFor(command.permission);
  auto conn = f.connect();
  f.send(conn, command.number, body);
  f.drain();
  if (log) *log = capture.all();
  Outcome out;
  out.called = f.calls_.size() == 1 && f.calls_[0].cmd == command.number && f.calls_[0].userId == "u1" &&
               f.calls_[0].sessionId == "s1" && f.calls_[0].body == body;
  for (const auto& sent : f.outbox_.sent()) {
    out.refused = out.refused || (sent.method == "SendMessageOnlyToSessionId" && sent.target == "s1" &&
                                  sent.cmd == utils::SentCmdErrorNoPermissions && sent.body.is_null());
  }
  EXPECT_LE(f.calls_.size(), 1u);
  return out;
}

std::string badBodyLine(int cmd, const std::string& key, JsonType type) {
  return "Ignoring command " + std::to_string(cmd) + ": body key \\\"" + key + "\\\" is missing or not a " +
         socketserver::JsonTypeName(type);
}

TEST(HubDispatchTest, EveryCommandOfTheTableByPermissionAndBody) {
  for (const Command& command : socketserver::InboundCommands()) {
    SCOPED_TRACE(command.name);
    const bool guarded = command.permission.kind != PermissionRule::Kind::None;
    const nlohmann::json body = validBody(command);

    Outcome ok = dispatch(command, body, true);
    EXPECT_TRUE(ok.called) << "valid body, permission held";
    EXPECT_FALSE(ok.refused);

    if (guarded) {
      Outcome refused = dispatch(command, body, false);
      EXPECT_FALSE(refused.called) << "permission missing";
      EXPECT_TRUE(refused.refused);
    }

    const auto ruleKeys = socketserver::RuleKeys(command.permission);
    for (const std::string& key : ruleKeys) {
      // The rule's own key is read before the permission: no answer either way.
      for (bool held : {true, false}) {
        nlohmann::json without = body;
        without.erase(key);
        std::string log;
        Outcome missing = dispatch(command, without, held, &log);
        EXPECT_FALSE(missing.called) << key;
        EXPECT_FALSE(missing.refused) << key;
        EXPECT_NE(log.find(badBodyLine(command.number, key, JsonType::String)), std::string::npos) << log;
      }
    }

    for (const BodyKey& key : command.body) {
      if (std::find(ruleKeys.begin(), ruleKeys.end(), key.name) != ruleKeys.end()) continue;
      SCOPED_TRACE(key.name);
      nlohmann::json without = body;
      without.erase(key.name);
      nlohmann::json mistyped = body;
      mistyped[key.name] = wrong(key.type);

      if (!key.checkedByHub || !key.required) {
        // The operation reads it (or it may be absent): the hub passes the body on as it is.
        EXPECT_TRUE(dispatch(command, without, true).called);
        if (key.type != JsonType::Any) {
          EXPECT_TRUE(dispatch(command, mistyped, true).called);
        }
        continue;
      }
      for (const nlohmann::json& bad : {without, mistyped}) {
        std::string log;
        Outcome ignored = dispatch(command, bad, true, &log);
        EXPECT_FALSE(ignored.called);
        EXPECT_FALSE(ignored.refused);
        EXPECT_NE(log.find(badBodyLine(command.number, key.name, key.type)), std::string::npos) << log;
      }
      if (guarded) {
        // The permission is checked before the body: a bad body without permission is refused.
        Outcome refused = dispatch(command, without, false);
        EXPECT_FALSE(refused.called);
        EXPECT_TRUE(refused.refused);
      }
    }
  }
}

TEST(HubDispatchTest, UnknownUndecodableAndUnidentifiedMessagesAreLoggedAndNotActedOn) {
  testing_utils::LogCapture log;
  HubFixture f(socketserver::InboundCommands());
  auto conn = f.connect();
  for (int cmd : {0, 17, 30, -1}) f.send(conn, cmd, {{"x", 1}});
  f.hub().PostMessage(conn, R"({"Cmd":"23","Body":{"topic":"/users"}})", {});
  auto stranger = f.connect("", "");  // admitted without a session
  f.send(stranger, utils::ReceivedCmdSubscribeToTopic, {{"topic", "/users"}});
  f.drain();

  EXPECT_TRUE(f.calls_.empty());
  EXPECT_TRUE(f.outbox_.sent().empty());
  const std::string all = log.all();
  for (const char* cmd : {"0", "17", "30", "-1"}) {
    EXPECT_NE(all.find(std::string("Received unknown message: {\\\"Cmd\\\":") + cmd + ",\\\"Body\\\":{\\\"x\\\":1}}"),
              std::string::npos)
        << cmd;
  }
  EXPECT_TRUE(log.contains("Failed to unmarshal received msg, err: "));
  EXPECT_TRUE(log.contains("Ignoring command 23 from a connection without session"));
  EXPECT_EQ(stranger->closeCodes, std::vector<int>{utils::SocketCloseCodeUnauthorized});
}

TEST(HubDispatchTest, AConnectionThatWasSentACloseFrameIsNotActedOn) {
  testing_utils::LogCapture log;
  HubFixture f(socketserver::InboundCommands());
  auto conn = f.connect();
  f.drain();
  ASSERT_EQ(f.registry_.CountSocketClients(), 1u);
  f.registry_.GetSocketClients()[0]->SendSessionClosedMessage();

  f.send(conn, utils::ReceivedCmdSubscribeToTopic, {{"topic", "/users"}});
  f.drain();
  EXPECT_TRUE(f.calls_.empty());
  EXPECT_TRUE(log.contains("Ignoring command 23 from a closing connection"));
}

TEST(HubRegistrationTest, PresenceFollowsTheConnectionsThatHaveASession) {
  HubFixture f(socketserver::InboundCommands());
  f.presence_.expired = {"old"};
  auto valid = f.connect("u1", "s1");
  auto expired = f.connect("u2", "old");
  auto anonymous = f.connect("", "");
  f.drain();

  EXPECT_TRUE(valid->closeCodes.empty());
  EXPECT_EQ(expired->closeCodes, std::vector<int>{utils::SocketCloseCodeUnauthorized});
  EXPECT_EQ(anonymous->closeCodes, std::vector<int>{utils::SocketCloseCodeUnauthorized});
  // The expired session's connection stays registered until its reader ends; the anonymous one never is.
  ASSERT_EQ(f.registry_.CountSocketClients(), 2u);
  EXPECT_EQ(f.registry_.GetSocketClients()[0]->UserId, "u1");
  EXPECT_EQ(f.registry_.GetSocketClients()[1]->SessionId, "old");
  EXPECT_EQ(f.presence_.events, (std::vector<std::string>{"online u1 s1", "deleted old"}));

  f.hub().PostUnregister(valid);
  f.hub().PostUnregister(expired);
  f.hub().PostUnregister(anonymous);
  f.drain();
  EXPECT_EQ(f.registry_.CountSocketClients(), 0u);
  EXPECT_EQ(f.presence_.events,
            (std::vector<std::string>{"online u1 s1", "deleted old", "offline u1 s1", "offline u2 old"}));
}

TEST(HubRegistrationTest, ASessionThatCannotBeReadIsAskedToComeBackAndNeverComesOnline) {
  HubFixture f(socketserver::InboundCommands());
  f.presence_.unreadable = {"s-unread"};
  // Admission could not read the session: the connection carries only the marker.
  auto unadmitted = f.connectWith({{socketserver::kAdmissionUnavailable, "true"}});
  // Admission read it, the hub's own read failed.
  auto unread = f.connect("u2", "s-unread");
  f.drain();

  const std::vector<int> tryAgain{utils::SocketCloseCodeTryAgainLater};
  EXPECT_EQ(unadmitted->closeCodes, tryAgain);
  EXPECT_EQ(unread->closeCodes, tryAgain);
  EXPECT_EQ(f.registry_.CountSocketClients(), 0u);
  EXPECT_TRUE(f.presence_.events.empty()) << "neither deleted nor online";

  // What they still send is not acted on, and their end reports no presence.
  f.send(unread, utils::ReceivedCmdSubscribeToTopic, {{"topic", "/users"}});
  f.hub().PostUnregister(unadmitted);
  f.hub().PostUnregister(unread);
  f.drain();
  EXPECT_TRUE(f.calls_.empty());
  EXPECT_TRUE(f.presence_.events.empty());
}

struct Probe {
  std::string text;
  double number = 0;
  bool flag = false;
  nlohmann::json object;
  nlohmann::json any;
};

std::vector<Probe>* probed = nullptr;
void probe(const socketserver::CommandCall&, const Probe& args) { probed->push_back(args); }

TEST(HubDispatchTest, TypedHandlersGetTheCheckedValuesAndNullForAnAbsentAnyValue) {
  std::vector<Probe> got;
  probed = &got;
  CommandTable table{socketserver::Typed<Probe>(1, "Probe", socketserver::NoPermission(),
                                                {{"text", &Probe::text},
                                                 {"number", &Probe::number},
                                                 {"flag", &Probe::flag},
                                                 {"object", &Probe::object, JsonType::Object},
                                                 {"any", &Probe::any, JsonType::Any}},
                                                "probe", probe)};
  HubFixture f(table, Handlers::AsGiven);
  auto conn = f.connect();
  f.sendText(conn, R"({"Cmd":1,"Body":{"text":"t","number":3.9,"flag":false,"object":{"a":1},"any":[2]}})");
  f.sendText(conn, R"({"Cmd":1,"Body":{"text":"t","number":-2,"flag":true,"object":{}}})");
  f.sendText(conn, R"({"Cmd":1,"Body":{"Text":"t","number":1,"flag":true,"object":{}}})");  // keys keep case
  f.drain();
  probed = nullptr;

  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].text, "t");
  EXPECT_EQ(got[0].number, 3.9);
  EXPECT_FALSE(got[0].flag);
  EXPECT_EQ(got[0].object, nlohmann::json({{"a", 1}}));
  EXPECT_EQ(got[0].any, nlohmann::json::array({2}));
  EXPECT_EQ(got[1].number, -2);
  EXPECT_TRUE(got[1].any.is_null());
}

TEST(HubDispatchTest, AnyOfSeveralRulesAndACategoryTakenFromATopic) {
  CommandTable table{socketserver::PassedOn(
      1, "Watch",
      socketserver::AnyPermissionOf(
          {socketserver::SystemPermission("watch.all"),
           socketserver::CategoryPermission("group_tasks.overview.XY.view", {"topic", "/group-tasks/"})}),
      {{"topic", JsonType::String}}, "watch a topic", [](const socketserver::CommandCall&) {})};
  EXPECT_EQ(socketserver::DescribeRule(table[0].permission),
            R"(any of: "watch.all"; "group_tasks.overview.XY.view" for "topic" after "/group-tasks/")");
  struct Case {
    const char* topic;
    std::set<std::string> granted;
    bool called;
  };
  const Case cases[] = {
      {"/group-tasks/Demo", {"group_tasks.overview.demo.view"}, true},
      {"/group-tasks/Demo", {"group_tasks.overview.other.view"}, false},
      {"/group-tasks/Demo", {"watch.all"}, true},
      {"/users", {}, true},  // not a group-task topic: the category rule asks for nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.topic);
    HubFixture f(table);
    f.permissions_.granted = c.granted;
    auto conn = f.connect();
    f.send(conn, 1, {{"topic", c.topic}});
    f.drain();
    EXPECT_EQ(f.calls_.size(), c.called ? 1u : 0u);
    EXPECT_EQ(f.outbox_.cmds(), c.called ? std::vector<int>{} : std::vector<int>{utils::SentCmdErrorNoPermissions});
  }
}

// The server's own subscribe rule: a category's topic needs its view right (the category ends at the
// next '/'), the roles page any one of its four rights, every other topic nothing.
TEST(HubDispatchTest, SubscribingNeedsTheRightOfThePageTheTopicShows) {
  const Command* subscribe = nullptr;
  for (const Command& command : socketserver::InboundCommands()) {
    if (command.number == utils::ReceivedCmdSubscribeToTopic) subscribe = &command;
  }
  ASSERT_NE(subscribe, nullptr);
  struct Case {
    const char* topic;
    std::set<std::string> granted;
    bool called;
  };
  const Case cases[] = {
      {"/group-tasks/IT", {"group_tasks.overview.it.view"}, true},
      {"/group-tasks/IT/details", {"group_tasks.overview.it.view"}, true},
      {"/group-tasks/ITSupport", {"group_tasks.overview.it.view"}, false},
      {"/group-tasks/IT", {"group_tasks.overview.it.new_task", "admin_area.roles.update_role"}, false},
      {"/group-tasks/", {}, true},
      {"/group-tasks", {}, true},
      {"/admin-area/roles", {}, false},
      {"/admin-area/roles", {"group_tasks.overview.it.view"}, false},
      {"/admin-area/roles", {"admin_area.roles.move_role_up_down"}, true},
      {"/admin-area/roles", {"admin_area.roles.delete_role"}, true},
      {"/admin-area/manage", {}, true},
      {"/users", {}, true},
      {"/user-profile", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.topic);
    HubFixture f(CommandTable{*subscribe});
    f.permissions_.granted = c.granted;
    auto conn = f.connect();
    f.send(conn, subscribe->number, {{"topic", c.topic}});
    f.drain();
    EXPECT_EQ(f.calls_.size(), c.called ? 1u : 0u);
    EXPECT_EQ(f.outbox_.cmds(), c.called ? std::vector<int>{} : std::vector<int>{utils::SentCmdErrorNoPermissions});
  }
}

TEST(CategoryOfTest, PrefixAndSlashBoundTheCategory) {
  using socketserver::CategorySource;
  struct Case {
    CategorySource from;
    const char* value;
    std::optional<std::string> category;
  };
  const CategorySource topic{"topic", "/group-tasks/", true};
  const Case cases[] = {
      {{}, "IT", "IT"},
      {{}, "", ""},  // the body's category is always one: an empty one is asked for
      {{}, "a/b", "a/b"},
      {topic, "/group-tasks/IT", "IT"},
      {topic, "/group-tasks/IT/7/x", "IT"},
      {topic, "/group-tasks/", std::nullopt},
      {topic, "/group-tasks//x", ""},
      {topic, "/users", std::nullopt},
      {{"topic", "/group-tasks/"}, "/group-tasks/IT/7", "IT/7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    auto got = socketserver::CategoryOf(c.from, c.value);
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.category);
  }
}

TEST(HubTest, AThrowingHandlerIsLoggedOnceAndTheHubGoesOn) {
  testing_utils::LogCapture log;
  std::atomic<int> calls = 0;  // the hub thread counts, the test thread reads
  static std::atomic<int>* counter = nullptr;
  counter = &calls;
  CommandTable table{socketserver::PassedOn(1, "Throws", socketserver::NoPermission(), {}, "throw",
                                            [](const socketserver::CommandCall&) {
                                              if (++*counter == 1) throw std::runtime_error("boom");
                                            })};
  HubFixture f(table, Handlers::AsGiven);
  auto conn = f.connect();
  f.sendText(conn, R"({"Cmd":1})");
  f.sendText(conn, R"({"Cmd":1})");

  // run() on a thread of its own, ended from the test thread once both messages were handled.
  std::thread hubThread([&] { f.hub().run(); });
  for (int i = 0; i < 500 && calls < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  f.hub().stop();
  hubThread.join();
  counter = nullptr;

  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(log.contains("Hub failed to handle a socket event, err: boom"));
}

TEST(HubActivityTest, ShowsTheEventsWaitingAndTheOneInHand) {
  using std::chrono::steady_clock;
  HubFixture f(CommandTable{});
  const auto idle = f.hub().activity();
  EXPECT_FALSE(idle.inHandSince);
  EXPECT_EQ(idle.waiting, 0u);

  const auto before = steady_clock::now();
  f.connect();
  const auto waiting = f.hub().activity();
  EXPECT_FALSE(waiting.inHandSince);
  EXPECT_EQ(waiting.waiting, 1u);
  ASSERT_TRUE(waiting.oldestPosted);
  EXPECT_GE(*waiting.oldestPosted, before);

  std::optional<socketserver::Hub::Activity> inHand;  // seen from the hub thread, while it holds the event
  f.hub().PostRegister(std::make_shared<FakeWsConnection>(0), [&] {
    inHand = f.hub().activity();
    f.hub().stop();
  });
  const auto taking = steady_clock::now();
  f.hub().run();
  ASSERT_TRUE(inHand && inHand->inHandSince);
  EXPECT_GE(*inHand->inHandSince, taking);
  EXPECT_EQ(inHand->waiting, 0u);
  EXPECT_FALSE(inHand->oldestPosted);
  EXPECT_FALSE(f.hub().activity().inHandSince);  // run() has returned: nothing in hand
}

TEST(HubStallTest, IdleOrRecentlyTakenIsReady) {
  using std::chrono::seconds;
  using std::chrono::steady_clock;
  const steady_clock::time_point now{std::chrono::hours(1)};
  struct Case {
    std::optional<seconds> inHandFor;
    std::size_t waiting;
    std::optional<seconds> oldestWaitingFor;
    std::string stall;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 0, std::nullopt, ""},                       // idle, however long ago the last event was
      {seconds(4), 0, std::nullopt, ""},                         // busy, but took its event 4 s ago
      {seconds(4), 3, seconds(30), ""},                          // events wait behind a recent one
      {seconds(5), 0, std::nullopt, "busy with one event for 5 s"},
      {seconds(12), 2, seconds(8), "busy with one event for 12 s"},
      {std::nullopt, 1, seconds(4), ""},                         // posted, about to be taken
      {std::nullopt, 3, seconds(6), "3 events waiting, none taken for 6 s"},  // the hub does not run
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stall);
    socketserver::Hub::Activity a;
    if (c.inHandFor) a.inHandSince = now - *c.inHandFor;
    a.waiting = c.waiting;
    if (c.oldestWaitingFor) a.oldestPosted = now - *c.oldestWaitingFor;
    EXPECT_EQ(socketserver::HubStall(a, now), c.stall);
  }
}

}  // namespace

TEST(HubTest, EventsAreCountedByKindAndCommandNumberAndTimed) {
  testing_utils::LogCapture log;
  HubFixture f(socketserver::InboundCommands());
  auto conn = f.connect();
  f.send(conn, utils::ReceivedCmdSubscribeToTopic, {{"topic", "/users"}});
  f.send(conn, utils::ReceivedCmdSubscribeToTopic, {{"topic", "/nope"}});
  f.send(conn, 30, {{"x", 1}});  // not in the table: no series of its own
  f.sendText(conn, "not json");
  f.hub().PostUnregister(conn);
  f.drain();  // one more registration

  base::metrics::Writer out;
  f.hub().writeMetrics(out);
  const std::string& text = out.text();
  const std::string subscribe = std::to_string(utils::ReceivedCmdSubscribeToTopic);
  const std::vector<std::string> lines = {
      "opsdesk_hub_events_total{kind=\"register\",cmd=\"none\"} 2\n",
      "opsdesk_hub_events_total{kind=\"message\",cmd=\"" + subscribe + "\"} 2\n",
      "opsdesk_hub_events_total{kind=\"message\",cmd=\"none\"} 2\n",
      "opsdesk_hub_events_total{kind=\"unregister\",cmd=\"none\"} 1\n",
      "opsdesk_hub_event_duration_seconds_count{kind=\"message\"} 4\n",
      "opsdesk_hub_events_waiting 0\n",
  };
  for (const std::string& line : lines) {
    EXPECT_NE(text.find("\n" + line), std::string::npos) << line << text;
  }
  EXPECT_EQ(text.find("cmd=\"30\""), std::string::npos) << text;
}
