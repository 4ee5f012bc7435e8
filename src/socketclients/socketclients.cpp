#include "socketclients/socketclients.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>
#include <utility>

#include "base/protocol.hpp"
#include "modules/logger/logger.hpp"
#include "platform/wsbatch.hpp"
#include "socketclients/outbox.hpp"
#include "socketclients/store.hpp"

namespace socketclients {
namespace {

// Guards the snapshot pointer `socketClients`; each snapshot is immutable once published.
std::shared_mutex mu;
std::shared_ptr<const Registry> socketClients = std::make_shared<const Registry>();  // guarded by mu

void publish(std::shared_ptr<const Registry> next) {
  std::unique_lock lock(mu);
  socketClients = std::move(next);
}

// Encodes the envelope once; nullptr (after logging) when it cannot be encoded.
std::shared_ptr<const std::string> encode(int cmd, const Json& body) {
  auto text = structs::EncodeSendSocketMessage(structs::SendSocketMessage{cmd, body});
  if (!text) {
    logger::Error("Failed to marshal ws message, err: %s", text.error());
    return nullptr;
  }
  return std::make_shared<const std::string>(std::move(*text));
}

// Writes one message to every entry of the snapshot that `selected` picks. `makeBody` builds its body
// once, at the first entry picked: a message that nobody receives costs no reads and no encoding.
// Connections whose writes already failed are closed for good and skipped.
template <class MakeBody, class Pred>
void deliverBuilt(const Registry& registry, int cmd, MakeBody makeBody, Pred selected) {
  // The connections' I/O threads are woken once for the whole walk.
  platform::http::WsSendBatch batch;
  std::shared_ptr<const std::string> payload;
  for (const auto& entry : registry) {
    if (entry.client->writeFailed() || !selected(entry)) continue;
    if (!payload) {
      payload = encode(cmd, makeBody());
      if (!payload) return;
    }
    entry.client->writeEncoded(payload);
  }
}

template <class Pred>
void deliver(int cmd, const Json& body, Pred selected) {
  deliverBuilt(*GetRegistry(), cmd, [&]() -> const Json& { return body; }, selected);
}

// A topic message walks the registry only when some entry's topic matches at all.
template <class MakeBody, class Pred>
void deliverBuiltToTopic(std::string_view topic, int cmd, MakeBody makeBody, Pred selected) {
  auto registry = GetRegistry();
  if (!registry->AnySubscribedTo(topic)) return;
  deliverBuilt(*registry, cmd, makeBody, [&](const RegisteredClient& e) {
    return TopicMatches(e.SubscribedTopic, topic) && selected(e);
  });
}

template <class Pred>
void deliverToTopic(std::string_view topic, int cmd, const Json& body, Pred selected) {
  deliverBuiltToTopic(topic, cmd, [&]() -> const Json& { return body; }, selected);
}

bool differs(std::string_view value, std::string_view ignored) { return ignored.empty() || value != ignored; }

using TopicCounts = std::vector<std::pair<std::string, std::size_t>>;

TopicCounts::iterator findTopic(TopicCounts& topics, std::string_view topic) {
  return std::lower_bound(topics.begin(), topics.end(), topic,
                          [](const auto& entry, std::string_view t) { return std::string_view(entry.first) < t; });
}

void countTopic(TopicCounts& topics, const std::string& topic) {
  if (topic.empty()) return;
  auto it = findTopic(topics, topic);
  if (it != topics.end() && it->first == topic) {
    ++it->second;
  } else {
    topics.insert(it, {topic, 1});
  }
}

void uncountTopic(TopicCounts& topics, const std::string& topic) {
  if (topic.empty()) return;
  auto it = findTopic(topics, topic);
  if (it == topics.end() || it->first != topic) return;
  if (--it->second == 0) topics.erase(it);
}

}  // namespace

// ---- SocketClient --------------------------------------------------------------------------------

std::optional<std::string> SocketClient::writeMessage(int messageType, const structs::SendSocketMessage& message,
                                                      int closeCode) {
  if (closeCode <= 0) {
    auto text = structs::EncodeSendSocketMessage(message);
    if (!text) {
      logger::Error("Failed to marshal ws message, err: %s", text.error());
      return text.error().message;
    }
    return writeEncoded(std::make_shared<const std::string>(std::move(*text)));
  }
  if (!Conn) {
    logger::Error("Failed to ws message because conn is nil");
    return std::string("ws client conn is nil");
  }
  (void)messageType;  // a positive close code always means a close frame
  // Marked before queueing: from the moment the frame may reach the peer, nothing it sends counts.
  closing_.store(true, std::memory_order_release);
  std::string err;
  if (!Conn->sendClose(closeCode, {}, &err)) return failed(std::move(err));
  return std::nullopt;
}

std::optional<std::string> SocketClient::writeEncoded(const std::shared_ptr<const std::string>& payload) {
  if (!Conn) {
    logger::Error("Failed to ws message because conn is nil");
    return std::string("ws client conn is nil");
  }
  std::string err;
  if (!Conn->sendText(payload, &err)) return failed(std::move(err));
  return std::nullopt;
}

// The platform refuses every frame once a connection has ended or queued its close frame, so the
// first failure is the one worth logging: when many connections drop at once, every delivery would
// otherwise log once for each of them.
std::optional<std::string> SocketClient::failed(std::string err) {
  if (!writeFailed_.exchange(true, std::memory_order_acq_rel)) {
    logger::Error("Failed to write ws message, err: %s", err);
  }
  return err;
}

void SocketClient::SendUnauthorizedCloseMessage() {
  writeMessage(utils::WsMessageTypeClose, {}, utils::SocketCloseCodeUnauthorized);
}

void SocketClient::SendSessionClosedMessage() {
  writeMessage(utils::WsMessageTypeClose, {}, utils::SocketCloseCodeSessionClosed);
}

// ---- Registry ------------------------------------------------------------------------------------

std::shared_ptr<const Registry> GetRegistry() {
  std::shared_lock lock(mu);
  return socketClients;
}

std::vector<SocketClientPtr> GetSocketClients() {
  auto registry = GetRegistry();
  std::vector<SocketClientPtr> out;
  out.reserve(registry->size());
  for (const auto& entry : *registry) out.push_back(entry.client);
  return out;
}

std::size_t CountSocketClients() { return GetRegistry()->size(); }

bool Registry::AnySubscribedTo(std::string_view topic) const {
  auto it = std::lower_bound(topics.begin(), topics.end(), topic,
                             [](const auto& entry, std::string_view t) { return std::string_view(entry.first) < t; });
  return it != topics.end() && TopicMatches(it->first, topic);
}

// Writers copy the current snapshot, change the copy and publish it. Only the hub writes, so two writers
// never race; the write lock still orders the swap against readers.
void AddSocketClient(SocketClientPtr client) {
  auto next = std::make_shared<Registry>(*GetRegistry());
  next->entries.push_back(RegisteredClient{std::move(client), {}});
  publish(std::move(next));
}

SocketClientPtr DeleteClientByConn(const WsConnectionPtr& conn) {
  auto current = GetRegistry();
  const auto& entries = current->entries;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].client->Conn != conn) continue;
    auto next = std::make_shared<Registry>();
    next->entries.reserve(entries.size() - 1);
    next->entries.insert(next->entries.end(), entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(i));
    next->entries.insert(next->entries.end(), entries.begin() + static_cast<std::ptrdiff_t>(i) + 1, entries.end());
    next->topics = current->topics;
    uncountTopic(next->topics, entries[i].SubscribedTopic);
    SocketClientPtr removed = entries[i].client;
    publish(std::move(next));
    return removed;
  }
  return nullptr;
}

bool SubscribeSocketClientToTopic(const WsConnectionPtr& conn, const std::string& topic) {
  auto current = GetRegistry();
  for (std::size_t i = 0; i < current->entries.size(); ++i) {
    if (current->entries[i].client->Conn != conn) continue;
    logger::Info("Subscribing session %s to topic %s", current->entries[i].client->SessionId, topic);
    auto next = std::make_shared<Registry>(*current);
    uncountTopic(next->topics, next->entries[i].SubscribedTopic);
    countTopic(next->topics, topic);
    next->entries[i].SubscribedTopic = topic;
    publish(std::move(next));
    return true;
  }
  return false;
}

bool TopicMatches(std::string_view subscribed, std::string_view topic) {
  return !subscribed.empty() && subscribed.starts_with(topic);
}

// ---- Delivery ------------------------------------------------------------------------------------

void BroadcastMessage(int cmd, const Json& body) {
  deliver(cmd, body, [](const RegisteredClient&) { return true; });
}

void BroadcastMessageToTopic(std::string_view topic, int cmd, const Json& body) {
  deliverToTopic(topic, cmd, body, [](const RegisteredClient&) { return true; });
}

void BroadcastMessageExceptUserSessionId(std::string_view ignoredSessionId, int cmd, const Json& body) {
  deliver(cmd, body, [&](const RegisteredClient& e) { return differs(e.client->SessionId, ignoredSessionId); });
}

void BroadcastMessageToTopicExceptUserSessionId(std::string_view topic, std::string_view ignoredSessionId, int cmd,
                                                const Json& body) {
  deliverToTopic(topic, cmd, body,
                 [&](const RegisteredClient& e) { return differs(e.client->SessionId, ignoredSessionId); });
}

void BroadcastMessageToTopicExceptUserId(std::string_view topic, std::string_view ignoredUserId, int cmd,
                                         const Json& body) {
  deliverToTopic(topic, cmd, body, [&](const RegisteredClient& e) { return differs(e.client->UserId, ignoredUserId); });
}

void SendMessageToUser(std::string_view userId, std::string_view ignoredSessionId, int cmd, const Json& body) {
  deliver(cmd, body, [&](const RegisteredClient& e) {
    return e.client->UserId == userId && differs(e.client->SessionId, ignoredSessionId);
  });
}

void SendMessageToUserWithTopic(std::string_view userId, std::string_view topic, std::string_view ignoredSessionId,
                                int cmd, const Json& body) {
  deliverToTopic(topic, cmd, body, [&](const RegisteredClient& e) {
    return e.client->UserId == userId && differs(e.client->SessionId, ignoredSessionId);
  });
}

void SendMessageOnlyToSessionId(std::string_view sessionId, int cmd, const Json& body) {
  deliver(cmd, body, [&](const RegisteredClient& e) { return e.client->SessionId == sessionId; });
}

// One read of the role's users instead of one user read per connection; the selection is the same:
// the role each user holds now.
void SendMessageToUsersByRoleId(std::string_view roleId, int cmd, const Json& body) {
  auto ids = store::UserIdsWithRole(roleId);
  if (ids.empty()) return;
  std::unordered_set<std::string_view> users(ids.begin(), ids.end());
  deliver(cmd, body, [&](const RegisteredClient& e) { return users.contains(e.client->UserId); });
}

// One read joins the permission's roles to their users, and one walk of the registry serves all of
// them; a user found through two roles still gets the message once per connection.
void BroadcastMessageToUsersWithPermissionAndTopic(std::string_view permission, std::string_view topic, int cmd,
                                                   const Json& body) {
  // Nobody on the topic: the permission's users need not be read.
  if (!GetRegistry()->AnySubscribedTo(topic)) return;
  auto ids = store::UserIdsWithPermission(permission);
  if (ids.empty()) return;
  std::unordered_set<std::string_view> users(ids.begin(), ids.end());
  deliverToTopic(topic, cmd, body, [&](const RegisteredClient& e) { return users.contains(e.client->UserId); });
}

// ---- Presence and sessions -----------------------------------------------------------------------

void UpdateConnectedUsers(const std::string& userId) {
  BroadcastMessage(utils::SentCmdUpdateConnectedUsers, Json(CountSocketClients()));
  // The user's row is read only when somebody is on the users page to be told.
  deliverBuiltToTopic(
      "/users", utils::SentCmdUpdateUsers,
      [&] {
        auto user = store::FindUser(userId);
        std::uint8_t status = ConnectionStateOffline;
        for (const auto& entry : *GetRegistry()) {
          if (entry.client->UserId == userId) {
            status = ConnectionStateOnline;
            break;
          }
        }
        Json body = Json::object();
        body["UserId"] = userId;
        body["ConnectionStatus"] = status;
        body["LastOnline"] = structs::FormatRfc3339(user ? user->LastOnline : structs::ZeroTime());
        return body;
      },
      [](const RegisteredClient&) { return true; });
}

structs::List<structs::UserSessionSocket> GetUserSessions(const std::string& userId) {
  auto rows = store::SessionsOfUser(userId);
  std::unordered_set<std::string_view> connected;
  auto registry = GetRegistry();
  for (const auto& entry : *registry) connected.insert(entry.client->SessionId);

  structs::List<structs::UserSessionSocket> out;
  out.present = !rows.empty();
  out.reserve(rows.size());
  for (const auto& row : rows) {
    out.push_back(structs::UserSessionSocket{
        row.IdForDeletion, row.UserAgent,
        connected.contains(row.Id) ? ConnectionStateOnline : ConnectionStateOffline, row.LastUsed, row.ExpiresAt});
  }
  return out;
}

void UpdateUserSessionsForUser(const std::string& userId, const std::string& ignoredSessionId) {
  // The sessions are read only when another page of the user is on its profile to receive them.
  deliverBuiltToTopic(
      "/user-profile", utils::SentCmdUpdateUserSessions, [&] { return structs::ToJson(GetUserSessions(userId)); },
      [&](const RegisteredClient& e) {
        return e.client->UserId == userId && differs(e.client->SessionId, ignoredSessionId);
      });
}

// ---- Closing -------------------------------------------------------------------------------------

void CloseAllUserSessionConnections(const std::string& sessionId) {
  for (const auto& entry : *GetRegistry()) {
    if (entry.client->SessionId == sessionId) entry.client->SendSessionClosedMessage();
  }
}

void CloseAndDeleteAllUserConnections(const std::string& userId) {
  for (const auto& entry : *GetRegistry()) {
    if (entry.client->UserId == userId) entry.client->SendSessionClosedMessage();
  }
  store::DeleteSessionsOfUser(userId);
}

}  // namespace socketclients

namespace socketclients {
namespace {

class RegistryOutbox final : public Outbox {
 public:
  void BroadcastMessage(int cmd, const Json& body) override { socketclients::BroadcastMessage(cmd, body); }
  void BroadcastMessageToTopic(std::string_view topic, int cmd, const Json& body) override {
    socketclients::BroadcastMessageToTopic(topic, cmd, body);
  }
  void BroadcastMessageExceptUserSessionId(std::string_view ignoredSessionId, int cmd, const Json& body) override {
    socketclients::BroadcastMessageExceptUserSessionId(ignoredSessionId, cmd, body);
  }
  void BroadcastMessageToTopicExceptUserSessionId(std::string_view topic, std::string_view ignoredSessionId, int cmd,
                                                  const Json& body) override {
    socketclients::BroadcastMessageToTopicExceptUserSessionId(topic, ignoredSessionId, cmd, body);
  }
  void BroadcastMessageToTopicExceptUserId(std::string_view topic, std::string_view ignoredUserId, int cmd,
                                           const Json& body) override {
    socketclients::BroadcastMessageToTopicExceptUserId(topic, ignoredUserId, cmd, body);
  }
  void SendMessageToUser(std::string_view userId, std::string_view ignoredSessionId, int cmd,
                         const Json& body) override {
    socketclients::SendMessageToUser(userId, ignoredSessionId, cmd, body);
  }
  void SendMessageToUserWithTopic(std::string_view userId, std::string_view topic, std::string_view ignoredSessionId,
                                  int cmd, const Json& body) override {
    socketclients::SendMessageToUserWithTopic(userId, topic, ignoredSessionId, cmd, body);
  }
  void SendMessageOnlyToSessionId(std::string_view sessionId, int cmd, const Json& body) override {
    socketclients::SendMessageOnlyToSessionId(sessionId, cmd, body);
  }
};

}  // namespace

Outbox& LiveOutbox() {
  static RegistryOutbox outbox;
  return outbox;
}

}  // namespace socketclients
