#pragma once
// The registry of connected /ws clients and every way a message leaves the server on a socket.
//
// The registry `socketClients` is an immutable snapshot (a list of entries in registration order, and
// the sorted list of the topics they subscribed to) that writers replace under the reader-writer lock
// `mu`; readers copy the snapshot pointer under the
// read lock and walk it without any lock. Only the hub thread changes the registry. Every delivery
// function may be called from any thread; each encodes its message once and hands the same buffer to
// every selected connection. Nothing here holds a lock while writing to a connection or calling into
// another module, and nothing throws.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "modules/structs/requests.hpp"
#include "modules/structs/socket.hpp"
#include "platform/http.hpp"

namespace socketclients {

using platform::http::WsConnectionPtr;
using Json = nlohmann::ordered_json;

inline constexpr std::uint8_t ConnectionStateOffline = 0;
inline constexpr std::uint8_t ConnectionStateOnline = 1;

// One open /ws connection. SessionId is the session's stored id (user_sessions.id, the digest of the
// token) and UserId its user; the hub sets both before registering the client and they never change
// afterwards. Any thread may write through it.
class SocketClient {
 public:
  explicit SocketClient(WsConnectionPtr conn) : Conn(std::move(conn)) {}

  std::string SessionId;
  std::string UserId;
  const WsConnectionPtr Conn;

  // Writes one frame. closeCode <= 0: a text frame (messageType 1) holding the JSON of `message`.
  // closeCode > 0: a close frame (messageType 8) whose payload is the code as two bytes, high byte first
  // (empty for 1005); `message` is ignored. Returns the error text on failure, after logging it
  // ("Failed to marshal ws message, err: %s", "Failed to ws message because conn is nil", "Failed to write
  // ws message, err: %s"); nothing is written then. A failed write means the connection is closed or
  // closing for good, so only its first failed write is logged; later ones fail silently.
  std::optional<std::string> writeMessage(int messageType, const structs::SendSocketMessage& message, int closeCode);
  // A text frame whose payload is already encoded (and shared with other connections); failures are
  // logged as writeMessage logs them.
  std::optional<std::string> writeEncoded(const std::shared_ptr<const std::string>& payload);

  // Close frame 4001.
  void SendUnauthorizedCloseMessage();
  // Close frame 4002.
  void SendSessionClosedMessage();

  // True once a close frame was queued on this connection: the hub no longer acts on what it sends.
  bool closing() const { return closing_.load(std::memory_order_acquire); }
  // True once a write to this connection failed: it takes no more frames, and deliveries skip it.
  bool writeFailed() const { return writeFailed_.load(std::memory_order_acquire); }

 private:
  std::optional<std::string> failed(std::string err);

  std::atomic<bool> closing_{false};
  std::atomic<bool> writeFailed_{false};
};
using SocketClientPtr = std::shared_ptr<SocketClient>;

// One registry entry: the client and the topic it had subscribed when the snapshot was made.
struct RegisteredClient {
  SocketClientPtr client;
  std::string SubscribedTopic;
};

// One registry snapshot: the entries in registration order, and each distinct non-empty topic they
// subscribed to (sorted byte-wise) with the number of entries on it. Since every topic that starts
// with a given prefix sorts at or after the prefix and before any topic that does not, one binary
// search tells whether a topic message reaches anybody at all.
struct Registry {
  std::vector<RegisteredClient> entries;
  std::vector<std::pair<std::string, std::size_t>> topics;

  auto begin() const { return entries.begin(); }
  auto end() const { return entries.end(); }
  std::size_t size() const { return entries.size(); }
  bool empty() const { return entries.empty(); }
  // Whether some entry's topic matches `topic` (TopicMatches); O(log topics).
  bool AnySubscribedTo(std::string_view topic) const;
};

// The current registry (never null). Walk it without a lock; it never changes under the caller.
std::shared_ptr<const Registry> GetRegistry();
// A copy of the list of registered clients, in registration order.
std::vector<SocketClientPtr> GetSocketClients();
// Number of registered connections.
std::size_t CountSocketClients();

// Appends the client at the end of the registry. Hub thread only.
void AddSocketClient(SocketClientPtr client);
// Removes the entry of that connection, keeping the others' order; no entry, no change. Returns the
// removed client. Hub thread only.
SocketClientPtr DeleteClientByConn(const WsConnectionPtr& conn);
// Sets the topic of that connection's entry (logs "Subscribing session %s to topic %s"); returns false
// when the connection is not registered. Other connections of the same session keep their topics.
// Hub thread only.
bool SubscribeSocketClientToTopic(const WsConnectionPtr& conn, const std::string& topic);

// Whether a message to `topic` reaches a client subscribed to `subscribed`: a byte-wise prefix test. A
// client that never subscribed (empty topic) gets no topic message.
bool TopicMatches(std::string_view subscribed, std::string_view topic);

// ---- Delivery. Each call takes one registry snapshot and writes to the selected clients in
// registration order; a failed write to one client is logged and skipped. An empty ignored id
// excludes nobody. Any thread.

void BroadcastMessage(int cmd, const Json& body);
void BroadcastMessageToTopic(std::string_view topic, int cmd, const Json& body);
void BroadcastMessageExceptUserSessionId(std::string_view ignoredSessionId, int cmd, const Json& body);
void BroadcastMessageToTopicExceptUserSessionId(std::string_view topic, std::string_view ignoredSessionId, int cmd,
                                                const Json& body);
void BroadcastMessageToTopicExceptUserId(std::string_view topic, std::string_view ignoredUserId, int cmd,
                                         const Json& body);
void SendMessageToUser(std::string_view userId, std::string_view ignoredSessionId, int cmd, const Json& body);
void SendMessageToUserWithTopic(std::string_view userId, std::string_view topic, std::string_view ignoredSessionId,
                                int cmd, const Json& body);
// Every connection of that session (its stored id).
void SendMessageOnlyToSessionId(std::string_view sessionId, int cmd, const Json& body);
// Every connection whose user has that role as stored now (one read of the role's users per call).
void SendMessageToUsersByRoleId(std::string_view roleId, int cmd, const Json& body);
// Every connection on the topic whose user's role holds the permission (the master role holds every
// one). A database failure reaches nobody.
void BroadcastMessageToUsersWithPermissionAndTopic(std::string_view permission, std::string_view topic, int cmd,
                                                   const Json& body);

// ---- Presence and sessions.

// Message 2 (connection count) to everyone, then message 39 {"UserId","ConnectionStatus","LastOnline"}
// to "/users" with the user's stored LastOnline.
void UpdateConnectedUsers(const std::string& userId);
// The user's sessions (stored order) with ConnectionStatus 1 for those with a registered connection.
// Empty, and written as null, when the user has none or the read fails; otherwise written as an array.
structs::List<structs::UserSessionSocket> GetUserSessions(const std::string& userId);
// Message 9 with GetUserSessions(userId) to the user's "/user-profile" connections outside the ignored
// session.
void UpdateUserSessionsForUser(const std::string& userId, const std::string& ignoredSessionId);

// ---- Closing.

// Close frame 4002 to every connection of that session (its stored id). The clients leave the
// registry when their readers end.
void CloseAllUserSessionConnections(const std::string& sessionId);
// Close frame 4002 to every connection of the user, then deletes all of the user's sessions.
void CloseAndDeleteAllUserConnections(const std::string& userId);

}  // namespace socketclients
