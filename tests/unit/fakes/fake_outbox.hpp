#pragma once
// An Outbox that records every message and close instead of delivering it, and answers "who is
// connected" from fields the test sets. Lazy bodies are built at once and recorded like the others.
// Thread-safe.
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
    std::string rule = {};                // the delivery method's name, "BroadcastMessageToTopic"
    std::string topic = {};               // empty for a rule without topic
    std::string target = {};              // the user or session the rule names, else empty
    std::string ignored = {};             // the ignored session or user id, else empty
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
  std::vector<int> commands() const {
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

  void BroadcastMessage(int cmd, const Json& body) override { record(Sent{.rule = "BroadcastMessage"}, cmd, body); }
  void BroadcastMessageToTopic(std::string_view topic, int cmd, const Json& body) override {
    record(Sent{.rule = "BroadcastMessageToTopic", .topic = std::string(topic)}, cmd, body);
  }
  void BroadcastMessageToTopic(std::string_view topic, int cmd, const socketclients::LazyBody& body) override {
    BroadcastMessageToTopic(topic, cmd, body());
  }
  void BroadcastMessageExceptUserSessionId(std::string_view ignoredSessionId, int cmd, const Json& body) override {
    record(Sent{.rule = "BroadcastMessageExceptUserSessionId", .ignored = std::string(ignoredSessionId)}, cmd, body);
  }
  void BroadcastMessageToTopicExceptUserSessionId(std::string_view topic, std::string_view ignoredSessionId, int cmd,
                                                  const Json& body) override {
    record(Sent{.rule = "BroadcastMessageToTopicExceptUserSessionId",
                .topic = std::string(topic),
                .ignored = std::string(ignoredSessionId)},
           cmd, body);
  }
  void BroadcastMessageToTopicExceptUserId(std::string_view topic, std::string_view ignoredUserId, int cmd,
                                           const Json& body) override {
    record(Sent{.rule = "BroadcastMessageToTopicExceptUserId",
                .topic = std::string(topic),
                .ignored = std::string(ignoredUserId)},
           cmd, body);
  }
  void SendMessageToUser(std::string_view userId, std::string_view ignoredSessionId, int cmd,
                         const Json& body) override {
    record(Sent{.rule = "SendMessageToUser", .target = std::string(userId), .ignored = std::string(ignoredSessionId)},
           cmd, body);
  }
  void SendMessageToUserWithTopic(std::string_view userId, std::string_view topic, std::string_view ignoredSessionId,
                                  int cmd, const Json& body) override {
    record(Sent{.rule = "SendMessageToUserWithTopic",
                .topic = std::string(topic),
                .target = std::string(userId),
                .ignored = std::string(ignoredSessionId)},
           cmd, body);
  }
  void SendMessageToUserWithTopic(std::string_view userId, std::string_view topic, std::string_view ignoredSessionId,
                                  int cmd, const socketclients::LazyBody& body) override {
    SendMessageToUserWithTopic(userId, topic, ignoredSessionId, cmd, body());
  }
  void SendMessageOnlyToSessionId(std::string_view sessionId, int cmd, const Json& body) override {
    record(Sent{.rule = "SendMessageOnlyToSessionId", .target = std::string(sessionId)}, cmd, body);
  }
  void SendMessageToUsers(const std::vector<std::string>& userIds, int cmd, const Json& body) override {
    record(Sent{.rule = "SendMessageToUsers", .users = userIds}, cmd, body);
  }
  void SendMessageToUsersWithTopic(const std::vector<std::string>& userIds, std::string_view topic, int cmd,
                                   const Json& body) override {
    record(Sent{.rule = "SendMessageToUsersWithTopic", .topic = std::string(topic), .users = userIds}, cmd, body);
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
  bool AnySubscribedTo(std::string_view) const override { return anySubscribed; }

 private:
  void record(Sent s, int cmd, const Json& body) {
    s.cmd = cmd;
    s.body = body;
    std::lock_guard lock(mutex_);
    sent_.push_back(std::move(s));
  }

  mutable std::mutex mutex_;
  std::vector<Sent> sent_;                   // guarded by mutex_
  std::vector<std::string> closedSessions_;  // guarded by mutex_
  std::vector<std::string> closedUsers_;     // guarded by mutex_
};

}  // namespace fakes
