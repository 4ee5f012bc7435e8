#pragma once
// An Outbox that keeps every message it is given, in order, and lets a test wait until a number of
// them have arrived (the explicit event to wait for instead of sleeping). Thread-safe.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "socketclients/outbox.hpp"

namespace fakes {

class FakeOutbox final : public socketclients::Outbox {
 public:
  struct Sent {
    std::string method;  // the Outbox method, e.g. "BroadcastMessageToTopic"
    std::string target;  // topic, user id or session id the method names first; empty for BroadcastMessage
    int cmd = 0;
    Json body;
  };

  void BroadcastMessage(int cmd, const Json& body) override { add("BroadcastMessage", "", cmd, body); }
  void BroadcastMessageToTopic(std::string_view topic, int cmd, const Json& body) override {
    add("BroadcastMessageToTopic", topic, cmd, body);
  }
  void BroadcastMessageExceptUserSessionId(std::string_view ignoredSessionId, int cmd, const Json& body) override {
    add("BroadcastMessageExceptUserSessionId", ignoredSessionId, cmd, body);
  }
  void BroadcastMessageToTopicExceptUserSessionId(std::string_view topic, std::string_view, int cmd,
                                                  const Json& body) override {
    add("BroadcastMessageToTopicExceptUserSessionId", topic, cmd, body);
  }
  void BroadcastMessageToTopicExceptUserId(std::string_view topic, std::string_view, int cmd,
                                           const Json& body) override {
    add("BroadcastMessageToTopicExceptUserId", topic, cmd, body);
  }
  void SendMessageToUser(std::string_view userId, std::string_view, int cmd, const Json& body) override {
    add("SendMessageToUser", userId, cmd, body);
  }
  void SendMessageToUserWithTopic(std::string_view userId, std::string_view, std::string_view, int cmd,
                                  const Json& body) override {
    add("SendMessageToUserWithTopic", userId, cmd, body);
  }
  void SendMessageOnlyToSessionId(std::string_view sessionId, int cmd, const Json& body) override {
    add("SendMessageOnlyToSessionId", sessionId, cmd, body);
  }

  std::vector<Sent> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  // The command numbers sent so far, in order.
  std::vector<int> cmds() const {
    std::lock_guard lock(mutex_);
    std::vector<int> out;
    for (const auto& s : sent_) out.push_back(s.cmd);
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    sent_.clear();
  }

  // Blocks until at least `count` messages were sent; false when `limit` passed first (the test then
  // fails instead of hanging).
  bool waitForCount(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return sent_.size() >= count; });
  }

 private:
  void add(const char* method, std::string_view target, int cmd, const Json& body) {
    std::lock_guard lock(mutex_);
    sent_.push_back({method, std::string(target), cmd, body});
    changed_.notify_all();
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Sent> sent_;  // guarded by mutex_
};

}  // namespace fakes
