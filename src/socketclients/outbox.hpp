#pragma once
// The outgoing-message interface: how domain code talks to connected /ws clients without knowing the
// registry or the socket engine. Each method selects receivers as the delivery function of the same
// name does (socketclients.hpp) and writes one frame to each; none throws, and any thread may call.
// The production Outbox writes to the live registry; tests use a fake that records what was sent.
#include <string_view>

#include <nlohmann/json.hpp>

namespace socketclients {

class Outbox {
 public:
  using Json = nlohmann::ordered_json;
  virtual ~Outbox() = default;

  virtual void BroadcastMessage(int cmd, const Json& body) = 0;
  virtual void BroadcastMessageToTopic(std::string_view topic, int cmd, const Json& body) = 0;
  virtual void BroadcastMessageExceptUserSessionId(std::string_view ignoredSessionId, int cmd, const Json& body) = 0;
  virtual void BroadcastMessageToTopicExceptUserSessionId(std::string_view topic, std::string_view ignoredSessionId,
                                                          int cmd, const Json& body) = 0;
  virtual void BroadcastMessageToTopicExceptUserId(std::string_view topic, std::string_view ignoredUserId, int cmd,
                                                   const Json& body) = 0;
  virtual void SendMessageToUser(std::string_view userId, std::string_view ignoredSessionId, int cmd,
                                 const Json& body) = 0;
  virtual void SendMessageToUserWithTopic(std::string_view userId, std::string_view topic,
                                          std::string_view ignoredSessionId, int cmd, const Json& body) = 0;
  virtual void SendMessageOnlyToSessionId(std::string_view sessionId, int cmd, const Json& body) = 0;
};

// The Outbox of the process's registry (the free delivery functions of socketclients.hpp).
Outbox& LiveOutbox();

}  // namespace socketclients
