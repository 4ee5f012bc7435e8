/*
 * Checks which connections a message or a close reaches when it is sent through the outbox, and
 * that the registry's bookkeeping stays true while clients come, go and change topics. Fake
 * connections record the frames, close codes and refused writes they see, and the assertions read
 * those records. A client is registered first, then subscribed by its connection, and each outbox
 * call picks its receivers from what the registry holds at that moment. Frame counts add up within
 * a test, so each expected number depends on the deliveries before it.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/protocol.hpp"
#include "fakes/fake_ws_connection.hpp"
#include "modules/logger/logger.hpp"
#include "socketclients/registry.hpp"
#include "socketclients/registryoutbox.hpp"

namespace {

using socketclients::SocketClient;
using socketclients::SocketClientPtr;

using FakeConnection = fakes::FakeWsConnection;

// Holds shared ownership of both halves, so a test can still inspect the frames of a connection
// after its client was removed from the registry.
struct Page {
  std::shared_ptr<FakeConnection> conn;
  SocketClientPtr client;
};

// Each test registers its clients in a registry of its own and delivers through its outbox.
class DeliveryTest : public testing::Test {
 protected:
  // The ids are set before the client is registered, so it is complete once a delivery can find
  // it. An empty topic leaves the client registered but not subscribed. The rising connection id
  // keeps the fakes distinct.
  Page add(const std::string& sessionId, const std::string& userId, const std::string& topic = "") {
    Page p;
    p.conn = std::make_shared<FakeConnection>(nextId_++);
    p.client = std::make_shared<SocketClient>(p.conn);
    p.client->SessionId = sessionId;
    p.client->UserId = userId;
    registry_.AddSocketClient(p.client);
    if (!topic.empty()) registry_.SubscribeSocketClientToTopic(p.conn, topic);
    return p;
  }
  // The write failure test installs a writer that refers to a vector local to its body. Clearing
  // it here keeps later log lines from reaching that vector after it is gone.
  void TearDown() override { logger::SetConsoleWriter({}); }
  static std::vector<std::string> texts(const Page& p) { return p.conn->texts(); }

  // Declared before the outbox, which is built on it: members are initialised in declaration
  // order.
  socketclients::Registry registry_;
  socketclients::RegistryOutbox outbox_{registry_};
  std::uint64_t nextId_ = 1;
};

// A byte-wise prefix, except that a category's topic never reaches into a longer category's name.
TEST(TopicTest, MatchesByBytePrefixStoppingAtTheEndOfACategorysName) {
  struct Case {
    const char* subscribed;
    const char* topic;
    bool reaches;
  };
  // The message's topic is the prefix and the subscription the longer string, not the other way
  // round. For "/group-tasks/Demo", the subscription "/group-tasks/Demo/3" leaves "/3" and
  // matches, while "/group-tasks/Demo2" leaves "2", part of a longer name, and does not. An empty
  // subscription matches nothing, not even the empty topic, so unsubscribed clients get no topic
  // messages.
  for (const Case& c : std::vector<Case>{
           {"/group-tasks/Demo", "/group-tasks/Demo", true},
           {"/group-tasks/Demo/3", "/group-tasks/Demo", true},
           {"/group-tasks/Demo2", "/group-tasks/Demo", false},
           {"/group-tasks/ITSupport", "/group-tasks/IT", false},
           {"/group-tasks/IT-x", "/group-tasks/IT", false},
           {"/group-tasks/IT/x", "/group-tasks/IT/", true},
           {"/group-tasks/Demo", "/group-tasks/Demo2", false},
           {"/group-tasks/demo", "/group-tasks/Demo", false},
           // The bare prefix names no category: it reaches every topic below it.
           {"/group-tasks/Demo2", "/group-tasks/", true},
           {"/group-tasks/", "/group-tasks/", true},
           {"/group-tasks/", "/group-tasks/Demo", false},
           // Other topics stay plain prefixes.
           {"/group-tasksX", "/group-tasks", true},
           {"/users2", "/users", true},
           {"/admin-area/roles/x", "/admin-area/roles", true},
           {"/users", "/user-profile", false},
           {"/user-profile", "/user", true},
           {"", "/users", false},
           {"", "", false},
       }) {
    EXPECT_EQ(socketclients::TopicMatches(c.subscribed, c.topic), c.reaches) << c.subscribed << " <- " << c.topic;
  }
}

TEST_F(DeliveryTest, EachFunctionSelectsItsClientsAndSharesOneBuffer) {
  // Session s1 of user u1 has two connections on different topics, which lets the calls below tell
  // selection by session or user from selection by topic.
  Page demo = add("s1", "u1", "/group-tasks/Demo");
  Page demo2 = add("s2", "u2", "/group-tasks/Demo/2");
  Page profile = add("s1", "u1", "/user-profile");
  Page idle = add("s3", "u3");

  outbox_.BroadcastMessageToTopic("/group-tasks/Demo", 3, "x");
  EXPECT_EQ(demo.conn->frames.size(), 1u);
  EXPECT_EQ(demo2.conn->frames.size(), 1u);
  // Comparing pointers, not contents, proves that both connections hold the same buffer.
  EXPECT_EQ(demo.conn->frames[0].get(), demo2.conn->frames[0].get()) << "encoded once, shared";
  EXPECT_TRUE(profile.conn->frames.empty());
  EXPECT_TRUE(idle.conn->frames.empty());

  outbox_.BroadcastMessageToTopic("/group-tasks/Demo/2", 3, "y");
  EXPECT_EQ(demo.conn->frames.size(), 1u);
  EXPECT_EQ(demo2.conn->frames.size(), 2u);

  outbox_.SendMessageOnlyToSessionId("s1", 25, nullptr);
  EXPECT_EQ(texts(demo).back(), R"({"Cmd":25,"Body":null})");
  EXPECT_EQ(texts(profile).back(), R"({"Cmd":25,"Body":null})");
  EXPECT_EQ(demo2.conn->frames.size(), 2u);
  EXPECT_TRUE(idle.conn->frames.empty());

  // The third argument is a session to leave out, empty here. User u1 has two connections, and the
  // topic narrows them to the profile page.
  outbox_.SendMessageToUserWithTopic("u1", "/user-profile", "", 9, nullptr);
  EXPECT_EQ(profile.conn->frames.size(), 2u);
  EXPECT_EQ(demo.conn->frames.size(), 2u);

  outbox_.SendMessageToUser("u1", "s1", 41, 1);  // the only session is ignored
  EXPECT_EQ(profile.conn->frames.size(), 2u);
  outbox_.SendMessageToUser("u1", "", 41, 1);  // empty: nobody ignored
  EXPECT_EQ(profile.conn->frames.size(), 3u);
  EXPECT_EQ(demo.conn->frames.size(), 3u);

  // The bare prefix reaches both category pages, but demo belongs to u1 and is left out, so only
  // demo2 moves from 2 frames to 3.
  outbox_.BroadcastMessageToTopicExceptUserId("/group-tasks/", "u1", 6, 1);
  EXPECT_EQ(demo.conn->frames.size(), 3u);
  EXPECT_EQ(demo2.conn->frames.size(), 3u);

  outbox_.BroadcastMessageExceptUserSessionId("s2", 10, 1);
  EXPECT_EQ(demo.conn->frames.size(), 4u);
  EXPECT_EQ(demo2.conn->frames.size(), 3u);
  EXPECT_EQ(idle.conn->frames.size(), 1u);

  // The body is the registry's count of connections, not of users or sessions: four clients,
  // though s1 and u1 each appear twice.
  outbox_.BroadcastMessage(2, registry_.CountSocketClients());
  EXPECT_EQ(texts(idle).back(), R"({"Cmd":2,"Body":4})");
}

TEST_F(DeliveryTest, UserListsClosesAndLazyBodiesSelectLikeTheirRules) {
  Page a = add("s1", "u1", "/group-tasks/Demo");
  Page a2 = add("s2", "u1");
  Page b = add("s3", "u2", "/group-tasks/Demo");
  Page c = add("s4", "u3", "/users");

  outbox_.SendMessageToUsers({"u1", "u3", "u1"}, 24, 1);  // a user listed twice: one frame per connection
  EXPECT_EQ(texts(a).size(), 1u);
  EXPECT_EQ(texts(a2).size(), 1u);
  EXPECT_TRUE(texts(b).empty());
  EXPECT_EQ(texts(c).size(), 1u);

  outbox_.SendMessageToUsersWithTopic({"u1", "u3"}, "/group-tasks/", 33, 1);
  EXPECT_EQ(texts(a).size(), 2u);
  EXPECT_EQ(texts(a2).size(), 1u) << "not on the topic";
  EXPECT_TRUE(texts(b).empty()) << "on the topic, not listed";
  EXPECT_EQ(texts(c).size(), 1u);

  // Counts the calls of the body builders. The first message has no subscriber. The second would
  // reach only b, whose session s3 is the one left out.
  int built = 0;
  outbox_.BroadcastMessageToTopic("/admin-area/roles", 19, [&] {
    ++built;
    return socketclients::Json(1);
  });
  outbox_.SendMessageToUserWithTopic("u2", "/group-tasks/", "s3", 9, [&] {
    ++built;
    return socketclients::Json(1);
  });
  EXPECT_EQ(built, 0) << "nobody receives them: the bodies are never built";
  outbox_.SendMessageToUserWithTopic("u1", "/group-tasks/", "", 9, [&] {
    ++built;
    return socketclients::Json("sessions");
  });
  EXPECT_EQ(built, 1);
  EXPECT_EQ(texts(a).back(), R"({"Cmd":9,"Body":"sessions"})");
  // The client is selected and the builder runs, but NoMessage tells the outbox to drop the
  // delivery, so the count stays at the 3 frames reached above.
  outbox_.SendMessageToUserWithTopic("u1", "/group-tasks/", "", 9, [&] { return socketclients::NoMessage(); });
  EXPECT_EQ(texts(a).size(), 3u) << "a body that could not be built sends nothing";

  // Users and sessions come back as sets, so u1 with two connections appears once, while the
  // client count below includes both.
  EXPECT_EQ(outbox_.ConnectedUserIds(), (std::unordered_set<std::string>{"u1", "u2", "u3"}));
  EXPECT_EQ(outbox_.ConnectedSessionIds(), (std::unordered_set<std::string>{"s1", "s2", "s3", "s4"}));
  EXPECT_EQ(outbox_.CountSocketClients(), 4u);
  EXPECT_TRUE(outbox_.AnySubscribedTo("/group-tasks/"));
  EXPECT_FALSE(outbox_.AnySubscribedTo("/consoles"));

  outbox_.CloseAllUserConnections("u1");
  EXPECT_EQ(a.conn->closeCodes, std::vector<int>{utils::SocketCloseCodeSessionClosed});
  EXPECT_EQ(a2.conn->closeCodes, std::vector<int>{utils::SocketCloseCodeSessionClosed});
  EXPECT_TRUE(b.conn->closeCodes.empty());
  EXPECT_TRUE(c.conn->closeCodes.empty());
}

// Two ids whose keys are equal: every rule must still tell them apart by the ids themselves.
std::pair<std::string, std::string> idsWithOneKey() {
  // Maps each key to the first id that had it. When emplace finds the key taken, it keeps the
  // older id, and that one is returned with the new one. The loop has no limit of its own, but
  // with evenly spread 32-bit keys a repeat is expected after roughly 80,000 ids.
  std::unordered_map<std::uint32_t, std::string> seen;
  for (int i = 0;; ++i) {
    std::string id = "id" + std::to_string(i);
    auto [it, added] = seen.emplace(socketclients::Registry::KeyOf(id), id);
    if (!added) return {it->second, id};
  }
}

TEST_F(DeliveryTest, IdsWithEqualKeysAreToldApartByEveryRule) {
  const auto [x, y] = idsWithOneKey();
  ASSERT_EQ(socketclients::Registry::KeyOf(x), socketclients::Registry::KeyOf(y));
  // Each id serves as both session and user id, so the user rules and the session rules meet the
  // same equal keys.
  Page px = add(x, x);
  EXPECT_TRUE(outbox_.IsUserConnected(x));
  EXPECT_FALSE(outbox_.IsUserConnected(y)) << "a key alone is no match";
  Page py = add(y, y);

  // Expected receivers in order: message 1 goes to px by user, 2 to py by session, 3 to py because
  // px is excluded, and 4 to py from the user list. A rule that compared keys alone would deliver
  // to both or exclude both.
  outbox_.SendMessageToUser(x, "", 1, 1);
  outbox_.SendMessageOnlyToSessionId(y, 2, 1);
  outbox_.BroadcastMessageExceptUserSessionId(x, 3, 1);
  outbox_.SendMessageToUsers({y}, 4, 1);
  EXPECT_EQ(texts(px), (std::vector<std::string>{R"({"Cmd":1,"Body":1})"}));
  EXPECT_EQ(texts(py), (std::vector<std::string>{R"({"Cmd":2,"Body":1})", R"({"Cmd":3,"Body":1})",
                                                 R"({"Cmd":4,"Body":1})"}));
  outbox_.CloseAllUserConnections(y);
  EXPECT_TRUE(px.conn->closeCodes.empty());
  EXPECT_EQ(py.conn->closeCodes, std::vector<int>{utils::SocketCloseCodeSessionClosed});
}

TEST_F(DeliveryTest, SubscribeChangesOnlyTheSendingConnection) {
  // Both connections share session and user, so only the connection itself can tell which one
  // subscribed. Subscribing replaces the earlier topic: the second page gets message 5 and no
  // longer message 39.
  Page first = add("s1", "u1", "/users");
  Page second = add("s1", "u1", "/users");
  ASSERT_TRUE(registry_.SubscribeSocketClientToTopic(second.conn, "/group-tasks/Demo"));

  outbox_.BroadcastMessageToTopic("/users", 39, 1);
  outbox_.BroadcastMessageToTopic("/group-tasks/Demo", 5, 1);
  ASSERT_EQ(texts(first).size(), 1u);
  EXPECT_EQ(texts(first)[0], R"({"Cmd":39,"Body":1})");
  ASSERT_EQ(texts(second).size(), 1u);
  EXPECT_EQ(texts(second)[0], R"({"Cmd":5,"Body":1})");

  // A connection that was not registered has no entry to change, which the call reports as false.
  auto stranger = std::make_shared<FakeConnection>(999);
  EXPECT_FALSE(registry_.SubscribeSocketClientToTopic(stranger, "/users"));
}

// The sorted topic list must agree with a walk of every entry, whatever the subscriptions are and
// however they changed: a wrong answer would silently drop a topic message.
TEST_F(DeliveryTest, TopicIndexAgreesWithTheEntriesThroughSubscribeAndDelete) {
  Page dem = add("s1", "u1", "/group-tasks/Dem");
  Page demo2 = add("s2", "u2", "/group-tasks/Demo2");
  // Sorted: "Demo-x" < "Demo/7" < "Demo2"; only "Demo/7" takes messages of "Demo".
  Page dash = add("s8", "u8", "/group-tasks/Demo-x");
  Page page = add("s9", "u9", "/group-tasks/Demo/7");
  Page users = add("s3", "u3", "/users");
  Page twin = add("s4", "u4", "/users");
  // Bytes from both ends of the range: 0xff is negative where char is signed, so a signed
  // comparison would sort it before 0x01 and the index could miss it.
  Page high = add("s5", "u5", "/x\xff");
  Page low = add("s6", "u6", "/x\x01");
  add("s7", "u7");

  const std::vector<std::string> probes{"",
                                        "/",
                                        "/group-tasks/",
                                        "/group-tasks/Dem",
                                        "/group-tasks/Demo",
                                        "/group-tasks/Demo-",
                                        "/group-tasks/Demo2x",
                                        "/group-tasks/E",
                                        "/user",
                                        "/users",
                                        "/usersx",
                                        "/x",
                                        "/x\x80",
                                        "/x\xff",
                                        "/x\x01",
                                        "/nobody",
                                        "\xff"};
  auto check = [&](const char* stage) {
    // One snapshot serves both answers, so the index and the walk are compared on the same state.
    auto registry = registry_.snapshot();
    for (const auto& probe : probes) {
      bool walked = false;
      for (const auto& entry : *registry) walked = walked || socketclients::TopicMatches(entry.SubscribedTopic, probe);
      EXPECT_EQ(registry->AnySubscribedTo(probe), walked) << stage << ": " << probe;
    }
  };
  check("subscribed");
  EXPECT_TRUE(registry_.snapshot()->AnySubscribedTo("/group-tasks/Demo")) << "Demo/7 sorts after Demo-x";

  ASSERT_TRUE(registry_.SubscribeSocketClientToTopic(page.conn, "/group-tasks/E"));
  check("the page left Demo/7");
  EXPECT_FALSE(registry_.snapshot()->AnySubscribedTo("/group-tasks/Demo")) << "Demo-x and Demo2 do not match";
  // Two clients were on "/users". The topic has to stay in the index until the last of them
  // leaves, or twin would lose the message sent below.
  ASSERT_TRUE(registry_.SubscribeSocketClientToTopic(users.conn, "/group-tasks/E"));
  check("one of two left /users");
  outbox_.BroadcastMessageToTopic("/users", 39, 1);
  EXPECT_TRUE(users.conn->frames.empty());
  EXPECT_EQ(twin.conn->frames.size(), 1u);

  // These were the last subscribers of "/users" and "/x\xff", so deleting them must take both
  // topics out of the index.
  registry_.DeleteClientByConn(twin.conn);
  registry_.DeleteClientByConn(high.conn);
  // Subscribing to the topic already held must leave its count at one: the client neither
  // disappears from the index nor counts twice.
  ASSERT_TRUE(registry_.SubscribeSocketClientToTopic(demo2.conn, "/group-tasks/Demo2"));  // same topic again
  check("deleted");
  EXPECT_FALSE(registry_.snapshot()->AnySubscribedTo("/users"));
  EXPECT_FALSE(registry_.snapshot()->AnySubscribedTo("/x\xff"));

  // By now five clients are below the prefix, since page and users moved to "/group-tasks/E". Only
  // session s1, the one of dem, is left out.
  outbox_.BroadcastMessageToTopicExceptUserSessionId("/group-tasks/", "s1", 6, 1);
  EXPECT_TRUE(dem.conn->frames.empty());
  EXPECT_EQ(demo2.conn->frames.size(), 1u);
  EXPECT_EQ(dash.conn->frames.size(), 1u);
  outbox_.BroadcastMessageToTopic("/group-tasks/Dem", 6, 1);
  EXPECT_EQ(dem.conn->frames.size(), 1u);
  EXPECT_EQ(demo2.conn->frames.size(), 1u) << "Demo2 is another category";
  outbox_.BroadcastMessageToTopic("/x", 5, 1);
  EXPECT_EQ(low.conn->frames.size(), 1u);
  EXPECT_TRUE(high.conn->frames.empty());
}

TEST_F(DeliveryTest, DeleteKeepsTheOrderOfTheOthers) {
  Page a = add("s1", "u1"), b = add("s2", "u2"), c = add("s3", "u3");
  auto stranger = std::make_shared<FakeConnection>(999);
  // Deleting an unknown connection returns null and leaves the list as it was.
  EXPECT_EQ(registry_.DeleteClientByConn(stranger), nullptr);
  EXPECT_EQ(registry_.GetSocketClients().size(), 3u);

  EXPECT_EQ(registry_.DeleteClientByConn(b.conn), b.client);
  auto clients = registry_.GetSocketClients();
  ASSERT_EQ(clients.size(), 2u);
  EXPECT_EQ(clients[0], a.client);
  EXPECT_EQ(clients[1], c.client);
}

// The registry against a plain list: registrations, removals and subscriptions in a pseudo-random order,
// enough of them to fill, split, merge and empty chunks. Every snapshot lists the clients in
// registration order with their topics, counts the topics as the list does, and a snapshot taken
// earlier never changes.
TEST_F(DeliveryTest, TheRegistryKeepsTheOrderOfAListThroughThousandsOfChanges) {
  // What the registry should hold for one client. The vector of these is the plain list, changed
  // in step with the registry.
  struct Model {
    Page page;
    std::string topic;
  };
  std::vector<Model> model;
  const std::vector<std::string> topics{"", "/users", "/group-tasks/A", "/group-tasks/B"};
  auto snapshotOf = [](const socketclients::Registry::Snapshot& s) {
    std::vector<std::pair<SocketClientPtr, std::string>> out;
    for (const auto& e : s) out.emplace_back(e.client, e.SubscribedTopic);
    return out;
  };
  // A failed ASSERT inside this lambda returns from the lambda only, so the loop that called it
  // goes on. The step number in the message tells where the two first differed.
  auto check = [&](int step) {
    auto snap = registry_.snapshot();
    std::vector<std::pair<SocketClientPtr, std::string>> want;
    std::map<std::string, std::size_t> counts;
    for (const auto& m : model) {
      want.emplace_back(m.page.client, m.topic);
      // Clients without a topic are not counted, so the empty string must not show up among the
      // registry's topics either.
      if (!m.topic.empty()) ++counts[m.topic];
    }
    ASSERT_EQ(snapshotOf(*snap), want) << "step " << step;
    EXPECT_EQ(snap->size(), model.size());
    std::map<std::string, std::size_t> got(snap->topics().begin(), snap->topics().end());
    EXPECT_EQ(got, counts) << "step " << step;
    // Bounds how thinly chunks may be filled, so that removals have to merge or drop them. A
    // registry with exactly kChunkEntries clients may have at most 2 + 1 = 3 chunks, an empty one
    // at most 1.
    EXPECT_LE(snap->chunks().size(), 2 * model.size() / socketclients::Registry::kChunkEntries + 1);
  };

  // A fixed seed repeats the same sequence on each run, so a failing step can be reproduced.
  // Unsigned overflow wraps by definition, and the shift drops the low bits, which vary least in
  // such a generator. A range of 0 would divide by zero, hence the test for an empty model before
  // a client is picked.
  std::uint32_t rng = 12345;
  auto next = [&](std::uint32_t n) {
    rng = rng * 1103515245u + 12345u;
    return (rng >> 8) % n;
  };
  std::shared_ptr<const socketclients::Registry::Snapshot> early;
  std::vector<std::pair<SocketClientPtr, std::string>> earlyList;
  for (int step = 0; step < 3000; ++step) {
    const std::uint32_t op = next(10);
    // In the first 400 steps ops 0 to 7 add and 8 and 9 subscribe, so the list grows without
    // removals. After that 0 to 3 add, 4 to 6 delete and 7 to 9 subscribe, which keeps it growing
    // slowly. An empty model forces an add.
    if (model.empty() || op < 4 || (step < 400 && op < 8)) {
      Page p = add("s" + std::to_string(step), "u" + std::to_string(step));
      model.push_back({p, ""});
    } else if (op < 7) {
      const std::size_t at = next(static_cast<std::uint32_t>(model.size()));
      EXPECT_EQ(registry_.DeleteClientByConn(model[at].page.conn), model[at].page.client);
      model.erase(model.begin() + static_cast<std::ptrdiff_t>(at));
    } else {
      const std::size_t at = next(static_cast<std::uint32_t>(model.size()));
      // The first topic is empty, so this step also covers a client giving up its subscription.
      const std::string& topic = topics[next(static_cast<std::uint32_t>(topics.size()))];
      ASSERT_TRUE(registry_.SubscribeSocketClientToTopic(model[at].page.conn, topic));
      model[at].topic = topic;
    }
    // Taken once the list is well filled, and copied to a separate list at once. The snapshot is
    // held through all later changes and compared with that copy at the end.
    if (step == 500) {
      early = registry_.snapshot();
      earlyList = snapshotOf(*early);
    }
    // A check walks the whole list, so it runs at every 50th step and then at each of the last 49.
    if (step % 50 == 0 || step > 2950) check(step);
  }
  // Down to nothing, from the front: whole chunks go.
  while (!model.empty()) {
    EXPECT_EQ(registry_.DeleteClientByConn(model.front().page.conn), model.front().page.client);
    model.erase(model.begin());
  }
  // With the model empty, the registry must list no clients and no topics and keep at most one
  // chunk.
  check(-1);
  EXPECT_EQ(snapshotOf(*early), earlyList) << "a published snapshot never changes";
}

// A connection registered twice: removal and subscription act on its first entry, as in a list.
TEST_F(DeliveryTest, AConnectionAddedTwiceIsFoundAtItsFirstEntry) {
  Page a = add("s1", "u1");
  Page b = add("s2", "u2");
  // A second client object on the same connection. Lookups go by connection, so the returned
  // pointer shows which of the two entries was found.
  auto again = std::make_shared<SocketClient>(a.conn);
  again->SessionId = "s1-again";
  registry_.AddSocketClient(again);
  ASSERT_TRUE(registry_.SubscribeSocketClientToTopic(a.conn, "/users"));
  auto clients = registry_.GetSocketClients();
  ASSERT_EQ(clients.size(), 3u);
  EXPECT_EQ(registry_.snapshot()->begin()->SubscribedTopic, "/users");
  EXPECT_EQ(registry_.DeleteClientByConn(a.conn), a.client);
  clients = registry_.GetSocketClients();
  ASSERT_EQ(clients.size(), 2u);
  EXPECT_EQ(clients[0], b.client);
  EXPECT_EQ(clients[1], again);
  EXPECT_FALSE(registry_.snapshot()->AnySubscribedTo("/users")) << "the entry that had the topic went";
  // With the first entry gone, the same connection now leads to the second one, and after that to
  // none.
  EXPECT_EQ(registry_.DeleteClientByConn(a.conn), again);
  EXPECT_EQ(registry_.DeleteClientByConn(a.conn), nullptr);
}

TEST_F(DeliveryTest, AWriteFailureIsLoggedOnceAndLaterDeliveriesSkipTheConnection) {
  std::vector<std::string> lines;
  // The line arrives as a view, so it is copied into a string to be read after the call.
  logger::SetConsoleWriter([&](std::string_view line) { lines.emplace_back(line); });
  Page closed = add("s1", "u1");
  Page other = add("s2", "u2");

  // Closing a session's connections marks the client as closing but does not remove it from the
  // registry, so the next broadcast still tries to write to it.
  outbox_.CloseAllUserSessionConnections("s1");
  EXPECT_EQ(closed.conn->closeCodes, std::vector<int>{utils::SocketCloseCodeSessionClosed});
  EXPECT_TRUE(closed.client->closing());
  EXPECT_FALSE(other.client->closing());

  // The fake refuses frames after a close. This first refusal sets writeFailed, while the other
  // client gets its frame as usual.
  outbox_.BroadcastMessage(2, 2);
  EXPECT_TRUE(closed.conn->frames.empty());
  EXPECT_EQ(closed.conn->refused, 1);
  EXPECT_TRUE(closed.client->writeFailed());
  EXPECT_FALSE(other.client->writeFailed());
  EXPECT_EQ(other.conn->frames.size(), 1u);

  outbox_.BroadcastMessage(2, 2);
  outbox_.SendMessageOnlyToSessionId("s1", 25, nullptr);
  EXPECT_EQ(closed.conn->refused, 1) << "deliveries skip a connection whose write failed";
  EXPECT_EQ(other.conn->frames.size(), 2u);

  // A direct write still tries and reports the error, without logging it again.
  auto written = closed.client->writeMessage(utils::WsMessageTypeText, {2, 1}, 0);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().message, "close frame already sent");
  EXPECT_EQ(closed.conn->refused, 2);
  // Two writes were refused but only one line may report it. The text is searched for within each
  // line, so anything the logger puts around it does not matter.
  int failures = 0;
  for (const auto& line : lines) {
    if (line.find("Failed to write ws message, err: close frame already sent") != std::string::npos) ++failures;
  }
  EXPECT_EQ(failures, 1);
}

TEST_F(DeliveryTest, CloseCodesGoToThePlatformAsGiven) {
  Page p = add("s1", "u1");
  p.client->SendUnauthorizedCloseMessage();
  // The number is written out, so a change to the code that clients receive fails here.
  EXPECT_EQ(p.conn->closeCodes, std::vector<int>{4001});

  Page q = add("s2", "u2");
  // The WebSocket standard reserves 1005 and does not allow it in a close frame, yet the client
  // passes it on unchanged and reports success.
  EXPECT_TRUE(q.client->writeMessage(utils::WsMessageTypeClose, {}, 1005).has_value());
  EXPECT_EQ(q.conn->closeCodes, std::vector<int>{1005});

  // A client without a connection must return an error from a write instead of using the null
  // pointer.
  SocketClient orphan(nullptr);
  auto written = orphan.writeMessage(utils::WsMessageTypeText, {2, 1}, 0);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().message, "ws client conn is nil");
}

}  // namespace
