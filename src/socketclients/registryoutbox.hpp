#pragma once
// The production Outbox: delivers through the Registry that main owns. Each call takes one registry
// snapshot, encodes its message once (at the first receiver) and hands the same buffer to every
// selected connection; the connections' I/O threads are woken once per call. Any thread.
#include "socketclients/outbox.hpp"
#include "socketclients/registry.hpp"

namespace socketclients {

class RegistryOutbox final : public Outbox {
 public:
  // `registry` must outlive this object.
  explicit RegistryOutbox(const Registry& registry) : registry_(registry) {}

  void BroadcastMessage(int cmd, const Json& body) override;
  void BroadcastMessageToTopic(std::string_view topic, int cmd, const Json& body) override;
  void BroadcastMessageToTopic(std::string_view topic, int cmd, const LazyBody& body) override;
  void BroadcastMessageExceptUserSessionId(std::string_view ignoredSessionId, int cmd, const Json& body) override;
  void BroadcastMessageToTopicExceptUserSessionId(std::string_view topic, std::string_view ignoredSessionId, int cmd,
                                                  const Json& body) override;
  void BroadcastMessageToTopicExceptUserId(std::string_view topic, std::string_view ignoredUserId, int cmd,
                                           const Json& body) override;
  void SendMessageToUser(std::string_view userId, std::string_view ignoredSessionId, int cmd,
                         const Json& body) override;
  void SendMessageToUserWithTopic(std::string_view userId, std::string_view topic, std::string_view ignoredSessionId,
                                  int cmd, const Json& body) override;
  void SendMessageToUserWithTopic(std::string_view userId, std::string_view topic, std::string_view ignoredSessionId,
                                  int cmd, const LazyBody& body) override;
  void SendMessageOnlyToSessionId(std::string_view sessionId, int cmd, const Json& body) override;
  void SendMessageToUsers(const std::vector<std::string>& userIds, int cmd, const Json& body) override;
  void SendMessageToUsersWithTopic(const std::vector<std::string>& userIds, std::string_view topic, int cmd,
                                   const Json& body) override;

  void CloseAllUserSessionConnections(std::string_view sessionId) override;
  void CloseAllUserConnections(std::string_view userId) override;

  std::size_t CountSocketClients() const override;
  std::unordered_set<std::string> ConnectedUserIds() const override;
  std::unordered_set<std::string> ConnectedSessionIds() const override;
  bool IsUserConnected(std::string_view userId) const override;
  bool AnySubscribedTo(std::string_view topic) const override;

 private:
  const Registry& registry_;
};

}  // namespace socketclients
