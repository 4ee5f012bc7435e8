#include "socketclients/registryoutbox.hpp"

#include <algorithm>
#include <memory>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/log.hpp"
#include "platform/wsbatch.hpp"

namespace socketclients {
namespace {

using Entry = Registry::Entry;
using Snapshot = Registry::Snapshot;

// Encodes the envelope once; nullptr (after logging) when it cannot be encoded, and for NoMessage().
std::shared_ptr<const std::string> encode(int cmd, const Json& body) {
  if (body.is_discarded()) return nullptr;  // its builder has logged why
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
        if (entry.client->writeFailed()) continue;  // no body is built for connections that failed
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

// An id that a rule names, with its key: an entry is compared with the id only when the keys match.
struct Id {
  explicit Id(std::string_view id) : text(id), key(Registry::KeyOf(id)) {}
  std::string_view text;
  std::uint32_t key;
};

// An entry outside the ignored session or user (an empty ignored id ignores nobody).
bool notSession(const Entry& e, const Id& ignored) {
  return ignored.text.empty() || !e.sessionIs(ignored.key, ignored.text);
}
bool notUser(const Entry& e, const Id& ignored) { return ignored.text.empty() || !e.userIs(ignored.key, ignored.text); }

// The listed users by key (sorted, for a binary search per entry) and by id.
class UserList {
 public:
  explicit UserList(const std::vector<std::string>& ids) : ids_(ids.begin(), ids.end()) {
    keys_.reserve(ids.size());
    for (const auto& id : ids) keys_.push_back(Registry::KeyOf(id));
    std::sort(keys_.begin(), keys_.end());
  }
  bool contains(const Entry& e) const {
    return std::binary_search(keys_.begin(), keys_.end(), e.userKey) && ids_.contains(e.client->UserId);
  }

 private:
  std::vector<std::uint32_t> keys_;
  std::unordered_set<std::string_view> ids_;
};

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
  const Id ignored(ignoredSessionId);
  deliver(registry_, cmd, body, [&](const Entry& e) { return notSession(e, ignored); });
}

void RegistryOutbox::BroadcastMessageToTopicExceptUserSessionId(std::string_view topic,
                                                                std::string_view ignoredSessionId, int cmd,
                                                                const Json& body) {
  const Id ignored(ignoredSessionId);
  deliverToTopic(registry_, topic, cmd, body, [&](const Entry& e) { return notSession(e, ignored); });
}

void RegistryOutbox::BroadcastMessageToTopicExceptUserId(std::string_view topic, std::string_view ignoredUserId,
                                                         int cmd, const Json& body) {
  const Id ignored(ignoredUserId);
  deliverToTopic(registry_, topic, cmd, body, [&](const Entry& e) { return notUser(e, ignored); });
}

void RegistryOutbox::SendMessageToUser(std::string_view userId, std::string_view ignoredSessionId, int cmd,
                                       const Json& body) {
  const Id user(userId), ignored(ignoredSessionId);
  deliver(registry_, cmd, body,
          [&](const Entry& e) { return e.userIs(user.key, user.text) && notSession(e, ignored); });
}

void RegistryOutbox::SendMessageToUserWithTopic(std::string_view userId, std::string_view topic,
                                                std::string_view ignoredSessionId, int cmd, const Json& body) {
  const Id user(userId), ignored(ignoredSessionId);
  deliverToTopic(registry_, topic, cmd, body,
                 [&](const Entry& e) { return e.userIs(user.key, user.text) && notSession(e, ignored); });
}

void RegistryOutbox::SendMessageToUserWithTopic(std::string_view userId, std::string_view topic,
                                                std::string_view ignoredSessionId, int cmd, const LazyBody& body) {
  const Id user(userId), ignored(ignoredSessionId);
  deliverBuiltToTopic(registry_, topic, cmd, body,
                      [&](const Entry& e) { return e.userIs(user.key, user.text) && notSession(e, ignored); });
}

void RegistryOutbox::SendMessageOnlyToSessionId(std::string_view sessionId, int cmd, const Json& body) {
  const Id session(sessionId);
  deliver(registry_, cmd, body, [&](const Entry& e) { return e.sessionIs(session.key, session.text); });
}

// One walk of the registry serves every listed user, however many there are.
void RegistryOutbox::SendMessageToUsers(const std::vector<std::string>& userIds, int cmd, const Json& body) {
  if (userIds.empty()) return;
  const UserList users(userIds);
  deliver(registry_, cmd, body, [&](const Entry& e) { return users.contains(e); });
}

void RegistryOutbox::SendMessageToUsersWithTopic(const std::vector<std::string>& userIds, std::string_view topic,
                                                 int cmd, const Json& body) {
  if (userIds.empty()) return;
  const UserList users(userIds);
  deliverToTopic(registry_, topic, cmd, body, [&](const Entry& e) { return users.contains(e); });
}

void RegistryOutbox::CloseAllUserSessionConnections(std::string_view sessionId) {
  const Id session(sessionId);
  for (const auto& entry : *registry_.snapshot()) {
    if (entry.sessionIs(session.key, session.text)) entry.client->SendSessionClosedMessage();
  }
}

void RegistryOutbox::CloseAllUserConnections(std::string_view userId) {
  const Id user(userId);
  for (const auto& entry : *registry_.snapshot()) {
    if (entry.userIs(user.key, user.text)) entry.client->SendSessionClosedMessage();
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

bool RegistryOutbox::IsUserConnected(std::string_view userId) const {
  const Id user(userId);
  for (const auto& entry : *registry_.snapshot()) {
    if (entry.userIs(user.key, user.text)) return true;
  }
  return false;
}

bool RegistryOutbox::AnySubscribedTo(std::string_view topic) const {
  return registry_.snapshot()->AnySubscribedTo(topic);
}

}  // namespace socketclients
