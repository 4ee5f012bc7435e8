#include "socketclients/registryoutbox.hpp"

#include <algorithm>
#include <memory>

#include "base/log.hpp"
#include "platform/wsbatch.hpp"

namespace socketclients {
namespace {

using Entry = Registry::Entry;
using Snapshot = Registry::Snapshot;

// Encodes the envelope once; nullptr (after logging) when it cannot be encoded.
std::shared_ptr<const std::string> encode(int cmd, const Json& body) {
  auto text = EncodeSendSocketMessage(SendSocketMessage{cmd, body});
  if (!text) {
    logger::Error("Failed to marshal ws message, err: %s", text.error().message);
    return nullptr;
  }
  return std::make_shared<const std::string>(std::move(*text));
}

// Writes one message to every entry of the snapshot that `selected` picks. `makeBody` builds its body
// once, at the first entry picked: a message that nobody receives costs no reads and no encoding.
// Connections whose writes already failed are closed for good and skipped.
template <class MakeBody, class Pred>
void deliverBuilt(const Snapshot& snapshot, int cmd, const MakeBody& makeBody, const Pred& selected) {
  // The connections' I/O threads are woken once for the whole walk.
  platform::http::WsSendBatch batch;
  std::shared_ptr<const std::string> payload;
  for (const auto& chunk : snapshot.chunks()) {
    for (const Entry& entry : *chunk) {
      if (!selected(entry)) continue;
      if (!payload) {
        payload = encode(cmd, makeBody());
        if (!payload) return;
      }
      // An open connection takes the frame through its route; any other goes through the client,
      // which says why it refuses (once) and marks it failed.
      if (platform::http::WsSendBatch::add(entry.route, payload) || entry.client->writeFailed()) continue;
      // A failed write is logged by the client and skipped: the others still get the message.
      (void)entry.client->writeEncoded(payload);
    }
  }
}

template <class Pred>
void deliver(const Registry& registry, int cmd, const Json& body, const Pred& selected) {
  deliverBuilt(
      *registry.snapshot(), cmd, [&]() -> const Json& { return body; }, selected);
}

// A topic message walks the registry only when some entry's topic matches at all.
template <class MakeBody, class Pred>
void deliverBuiltToTopic(const Registry& registry, std::string_view topic, int cmd, const MakeBody& makeBody,
                         const Pred& selected) {
  auto snapshot = registry.snapshot();
  if (!snapshot->AnySubscribedTo(topic)) return;
  deliverBuilt(*snapshot, cmd, makeBody,
               [&](const Entry& e) { return TopicMatches(e.SubscribedTopic, topic) && selected(e); });
}

template <class Pred>
void deliverToTopic(const Registry& registry, std::string_view topic, int cmd, const Json& body, const Pred& selected) {
  deliverBuiltToTopic(
      registry, topic, cmd, [&]() -> const Json& { return body; }, selected);
}

bool differs(std::string_view value, std::string_view ignored) { return ignored.empty() || value != ignored; }

bool everyone(const Entry&) { return true; }

}  // namespace

void RegistryOutbox::BroadcastMessage(int cmd, const Json& body) { deliver(registry_, cmd, body, everyone); }

void RegistryOutbox::BroadcastMessageToTopic(std::string_view topic, int cmd, const Json& body) {
  deliverToTopic(registry_, topic, cmd, body, everyone);
}

void RegistryOutbox::BroadcastMessageToTopic(std::string_view topic, int cmd, const LazyBody& body) {
  deliverBuiltToTopic(registry_, topic, cmd, body, everyone);
}

void RegistryOutbox::BroadcastMessageExceptUserSessionId(std::string_view ignoredSessionId, int cmd, const Json& body) {
  deliver(registry_, cmd, body, [&](const Entry& e) { return differs(e.client->SessionId, ignoredSessionId); });
}

void RegistryOutbox::BroadcastMessageToTopicExceptUserSessionId(std::string_view topic,
                                                                std::string_view ignoredSessionId, int cmd,
                                                                const Json& body) {
  deliverToTopic(registry_, topic, cmd, body,
                 [&](const Entry& e) { return differs(e.client->SessionId, ignoredSessionId); });
}

void RegistryOutbox::BroadcastMessageToTopicExceptUserId(std::string_view topic, std::string_view ignoredUserId,
                                                         int cmd, const Json& body) {
  deliverToTopic(registry_, topic, cmd, body, [&](const Entry& e) { return differs(e.client->UserId, ignoredUserId); });
}

void RegistryOutbox::SendMessageToUser(std::string_view userId, std::string_view ignoredSessionId, int cmd,
                                       const Json& body) {
  deliver(registry_, cmd, body,
          [&](const Entry& e) { return e.client->UserId == userId && differs(e.client->SessionId, ignoredSessionId); });
}

void RegistryOutbox::SendMessageToUserWithTopic(std::string_view userId, std::string_view topic,
                                                std::string_view ignoredSessionId, int cmd, const Json& body) {
  deliverToTopic(registry_, topic, cmd, body, [&](const Entry& e) {
    return e.client->UserId == userId && differs(e.client->SessionId, ignoredSessionId);
  });
}

void RegistryOutbox::SendMessageToUserWithTopic(std::string_view userId, std::string_view topic,
                                                std::string_view ignoredSessionId, int cmd, const LazyBody& body) {
  deliverBuiltToTopic(registry_, topic, cmd, body, [&](const Entry& e) {
    return e.client->UserId == userId && differs(e.client->SessionId, ignoredSessionId);
  });
}

void RegistryOutbox::SendMessageOnlyToSessionId(std::string_view sessionId, int cmd, const Json& body) {
  deliver(registry_, cmd, body, [&](const Entry& e) { return e.client->SessionId == sessionId; });
}

// One walk of the registry serves every listed user, however many there are.
void RegistryOutbox::SendMessageToUsers(const std::vector<std::string>& userIds, int cmd, const Json& body) {
  if (userIds.empty()) return;
  const std::unordered_set<std::string_view> users(userIds.begin(), userIds.end());
  deliver(registry_, cmd, body, [&](const Entry& e) { return users.contains(e.client->UserId); });
}

void RegistryOutbox::SendMessageToUsersWithTopic(const std::vector<std::string>& userIds, std::string_view topic,
                                                 int cmd, const Json& body) {
  if (userIds.empty()) return;
  const std::unordered_set<std::string_view> users(userIds.begin(), userIds.end());
  deliverToTopic(registry_, topic, cmd, body, [&](const Entry& e) { return users.contains(e.client->UserId); });
}

void RegistryOutbox::CloseAllUserSessionConnections(std::string_view sessionId) {
  for (const auto& entry : *registry_.snapshot()) {
    if (entry.client->SessionId == sessionId) entry.client->SendSessionClosedMessage();
  }
}

void RegistryOutbox::CloseAllUserConnections(std::string_view userId) {
  for (const auto& entry : *registry_.snapshot()) {
    if (entry.client->UserId == userId) entry.client->SendSessionClosedMessage();
  }
}

std::size_t RegistryOutbox::CountSocketClients() const { return registry_.CountSocketClients(); }

std::unordered_set<std::string> RegistryOutbox::ConnectedUserIds() const {
  std::unordered_set<std::string> out;
  for (const auto& entry : *registry_.snapshot()) out.insert(entry.client->UserId);
  return out;
}

std::unordered_set<std::string> RegistryOutbox::ConnectedSessionIds() const {
  std::unordered_set<std::string> out;
  for (const auto& entry : *registry_.snapshot()) out.insert(entry.client->SessionId);
  return out;
}

bool RegistryOutbox::AnySubscribedTo(std::string_view topic) const {
  return registry_.snapshot()->AnySubscribedTo(topic);
}

}  // namespace socketclients
