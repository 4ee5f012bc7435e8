#pragma once
// The outgoing-message interface: how domain code talks to connected /ws clients without knowing the
// registry or the socket engine. Each delivery method selects its receivers by one rule and writes one
// frame to each, in registration order; a failed write to one receiver is logged and skipped. An empty
// ignored id excludes nobody. None throws, and any thread may call.
//
// The production Outbox (RegistryOutbox) walks the Registry that main owns; tests use the recording fake
// of tests/unit/fakes/fake_outbox.hpp. Receivers that depend on stored rows (a role's users, the holders
// of a permission) are resolved by the domain (modules/receivers) and handed over as user ids.
#include <concepts>
#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

namespace socketclients {

using Json = nlohmann::ordered_json;

// A body built on demand: delivery builds it once, at the first receiver, so a message that nobody
// receives costs no reads and no encoding.
class LazyBody {
 public:
  template <class F>
  requires std::is_invocable_r_v<Json, const F&> &&(!std::same_as<std::decay_t<F>, LazyBody>)LazyBody(F build)
      : build_(std::move(build)) {}  // NOLINT: implicit, so a lambda can be passed as it is
  Json operator()() const { return build_(); }

 private:
  std::function<Json()> build_;
};

// What a LazyBody's builder returns when it could not read what the message would say (it logs why):
// the message is then sent to nobody, instead of a body built from a guess.
inline Json NoMessage() { return Json(Json::value_t::discarded); }

class Outbox {
 public:
  using Json = socketclients::Json;
  virtual ~Outbox() = default;

  // ---- Delivery, named after the selection rule.

  // Every registered connection.
  virtual void BroadcastMessage(int cmd, const Json& body) = 0;
  // Every connection whose subscribed topic matches `topic` (TopicMatches in registry.hpp: it begins
  // with `topic`, and goes no further into a category's name).
  virtual void BroadcastMessageToTopic(std::string_view topic, int cmd, const Json& body) = 0;
  virtual void BroadcastMessageToTopic(std::string_view topic, int cmd, const LazyBody& body) = 0;
  virtual void BroadcastMessageExceptUserSessionId(std::string_view ignoredSessionId, int cmd, const Json& body) = 0;
  virtual void BroadcastMessageToTopicExceptUserSessionId(std::string_view topic, std::string_view ignoredSessionId,
                                                          int cmd, const Json& body) = 0;
  virtual void BroadcastMessageToTopicExceptUserId(std::string_view topic, std::string_view ignoredUserId, int cmd,
                                                   const Json& body) = 0;
  // Every connection of the user outside the ignored session.
  virtual void SendMessageToUser(std::string_view userId, std::string_view ignoredSessionId, int cmd,
                                 const Json& body) = 0;
  // As SendMessageToUser, on the topic only.
  virtual void SendMessageToUserWithTopic(std::string_view userId, std::string_view topic,
                                          std::string_view ignoredSessionId, int cmd, const Json& body) = 0;
  virtual void SendMessageToUserWithTopic(std::string_view userId, std::string_view topic,
                                          std::string_view ignoredSessionId, int cmd, const LazyBody& body) = 0;
  // Every connection of that session (its stored id).
  virtual void SendMessageOnlyToSessionId(std::string_view sessionId, int cmd, const Json& body) = 0;
  // Every connection of any of these users; a user listed twice still gets one frame per connection.
  virtual void SendMessageToUsers(const std::vector<std::string>& userIds, int cmd, const Json& body) = 0;
  // As SendMessageToUsers, on the topic only.
  virtual void SendMessageToUsersWithTopic(const std::vector<std::string>& userIds, std::string_view topic, int cmd,
                                           const Json& body) = 0;

  // ---- Closing. Close frame 4002; the clients leave the registry when their readers end.

  // Every connection of that session (its stored id).
  virtual void CloseAllUserSessionConnections(std::string_view sessionId) = 0;
  // Every connection of that user.
  virtual void CloseAllUserConnections(std::string_view userId) = 0;

  // ---- Who is connected now (a copy taken at the call).

  virtual std::size_t CountSocketClients() const = 0;
  virtual std::unordered_set<std::string> ConnectedUserIds() const = 0;
  virtual std::unordered_set<std::string> ConnectedSessionIds() const = 0;
  // Whether any connection of that user is registered; cheaper than ConnectedUserIds for one user.
  virtual bool IsUserConnected(std::string_view userId) const = 0;
  // Whether a message to `topic` would reach any connection at all.
  virtual bool AnySubscribedTo(std::string_view topic) const = 0;
};

}  // namespace socketclients
