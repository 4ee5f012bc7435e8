#pragma once
// An Outbox that keeps every message and close it is given, in order, instead of delivering them,
// answers "who is connected" from fields the test sets, and lets a test wait until a number of
// messages have arrived (the explicit event to wait for instead of sleeping). Lazy bodies are built at
// once and kept like the others. Thread-safe.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "socketclients/outbox.hpp"

namespace fakes {

class FakeOutbox final : public socketclients::Outbox {
 public:
  struct Sent {
    std::string method = {};  // the Outbox method, e.g. "BroadcastMessageToTopic"
    // The topic, user id or session id the method names first; empty for BroadcastMessage and the
    // user-list methods.
    std::string target = {};
    std::string topic = {};               // the topic, for the methods that have one
    std::string ignored = {};             // the ignored session or user id, for the methods that have one
    std::vector<std::string> users = {};  // SendMessageToUsers*
    int cmd = 0;
    Json body = {};
  };

  // ---- What the test sets.
  std::unordered_set<std::string> connectedUsers;
  std::unordered_set<std::string> connectedSessions;
  std::size_t connections = 0;
  bool anySubscribed = true;  // the answer of AnySubscribedTo for every topic

  // ---- What was sent (copies).
  std::vector<Sent> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  // The command numbers sent so far, in order.
  std::vector<int> cmds() const {
    std::vector<int> out;
    for (const auto& s : sent()) out.push_back(s.cmd);
    return out;
  }
  std::vector<std::string> closedSessions() const {
    std::lock_guard lock(mutex_);
    return closedSessions_;
  }
  std::vector<std::string> closedUsers() const {
    std::lock_guard lock(mutex_);
    return closedUsers_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    sent_.clear();
    closedSessions_.clear();
    closedUsers_.clear();
  }

  // Blocks until at least `count` messages were sent; false when `limit` passed first (the test then
  // fails instead of hanging).
  bool waitForCount(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return sent_.size() >= count; });
  }

  void BroadcastMessage(int cmd, const Json& body) override { add(Sent{.method = "BroadcastMessage"}, cmd, body); }
  void BroadcastMessageToTopic(std::string_view topic, int cmd, const Json& body) override {
    add(Sent{.method = "BroadcastMessageToTopic", .target = std::string(topic), .topic = std::string(topic)}, cmd,
        body);
  }
  void BroadcastMessageToTopic(std::string_view topic, int cmd, const socketclients::LazyBody& body) override {
    if (Json built = body(); !built.is_discarded()) BroadcastMessageToTopic(topic, cmd, built);  // NoMessage()
  }
  void BroadcastMessageExceptUserSessionId(std::string_view ignoredSessionId, int cmd, const Json& body) override {
    add(Sent{.method = "BroadcastMessageExceptUserSessionId",
             .target = std::string(ignoredSessionId),
             .ignored = std::string(ignoredSessionId)},
        cmd, body);
  }
  void BroadcastMessageToTopicExceptUserSessionId(std::string_view topic, std::string_view ignoredSessionId, int cmd,
                                                  const Json& body) override {
    add(Sent{.method = "BroadcastMessageToTopicExceptUserSessionId",
             .target = std::string(topic),
             .topic = std::string(topic),
             .ignored = std::string(ignoredSessionId)},
        cmd, body);
  }
  void BroadcastMessageToTopicExceptUserId(std::string_view topic, std::string_view ignoredUserId, int cmd,
                                           const Json& body) override {
    add(Sent{.method = "BroadcastMessageToTopicExceptUserId",
             .target = std::string(topic),
             .topic = std::string(topic),
             .ignored = std::string(ignoredUserId)},
        cmd, body);
  }
  void SendMessageToUser(std::string_view userId, std::string_view ignoredSessionId, int cmd,
                         const Json& body) override {
    add(Sent{.method = "SendMessageToUser", .target = std::string(userId), .ignored = std::string(ignoredSessionId)},
        cmd, body);
  }
  void SendMessageToUserWithTopic(std::string_view userId, std::string_view topic, std::string_view ignoredSessionId,
                                  int cmd, const Json& body) override {
    add(Sent{.method = "SendMessageToUserWithTopic",
             .target = std::string(userId),
             .topic = std::string(topic),
             .ignored = std::string(ignoredSessionId)},
        cmd, body);
  }
  void SendMessageToUserWithTopic(std::string_view userId, std::string_view topic, std::string_view ignoredSessionId,
                                  int cmd, const socketclients::LazyBody& body) override {
    if (Json built = body(); !built.is_discarded()) SendMessageToUserWithTopic(userId, topic, ignoredSessionId, cmd, built);
  }
  void SendMessageOnlyToSessionId(std::string_view sessionId, int cmd, const Json& body) override {
    add(Sent{.method = "SendMessageOnlyToSessionId", .target = std::string(sessionId)}, cmd, body);
  }
  void SendMessageToUsers(const std::vector<std::string>& userIds, int cmd, const Json& body) override {
    add(Sent{.method = "SendMessageToUsers", .users = userIds}, cmd, body);
  }
  void SendMessageToUsersWithTopic(const std::vector<std::string>& userIds, std::string_view topic, int cmd,
                                   const Json& body) override {
    add(Sent{.method = "SendMessageToUsersWithTopic", .topic = std::string(topic), .users = userIds}, cmd, body);
  }

  void CloseAllUserSessionConnections(std::string_view sessionId) override {
    std::lock_guard lock(mutex_);
    closedSessions_.emplace_back(sessionId);
  }
  void CloseAllUserConnections(std::string_view userId) override {
    std::lock_guard lock(mutex_);
    closedUsers_.emplace_back(userId);
  }

  std::size_t CountSocketClients() const override { return connections; }
  std::unordered_set<std::string> ConnectedUserIds() const override { return connectedUsers; }
  std::unordered_set<std::string> ConnectedSessionIds() const override { return connectedSessions; }
  bool IsUserConnected(std::string_view userId) const override { return connectedUsers.contains(std::string(userId)); }
  bool AnySubscribedTo(std::string_view) const override { return anySubscribed; }

 private:
  void add(Sent s, int cmd, const Json& body) {
    s.cmd = cmd;
    s.body = body;
    std::lock_guard lock(mutex_);
    sent_.push_back(std::move(s));
    changed_.notify_all();
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Sent> sent_;                   // guarded by mutex_
  std::vector<std::string> closedSessions_;  // guarded by mutex_
  std::vector<std::string> closedUsers_;     // guarded by mutex_
};

}  // namespace fakes
