#pragma once
// The registry of connected /ws clients: who is connected, with which session, user and topic. main
// owns the one Registry; tests build their own. It does no database work and sends nothing by itself:
// RegistryOutbox (registryoutbox.hpp) walks it to deliver messages.
//
// The registry is an immutable snapshot that writers replace under the reader-writer lock `mutex_`;
// readers copy the snapshot pointer under the read lock and walk it without any lock. A snapshot holds
// the entries in registration order in chunks of at most kChunkEntries, shared between snapshots: a
// change copies the one chunk it touches and the list of chunk pointers, never the whole registry. An
// index from connection to registration number finds the chunk of a connection by binary search, so
// removal and subscription do not walk the entries. Only the hub thread changes the registry. Nothing
// here holds a lock while writing to a connection, and nothing throws.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "platform/http.hpp"
#include "socketclients/envelope.hpp"

namespace socketclients {

using platform::http::WsConnectionPtr;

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
  // (empty for 1005); `message` is ignored. Fails after logging ("Failed to marshal ws message, err: %s",
  // "Failed to ws message because conn is nil", "Failed to write ws message, err: %s"); nothing is
  // written then. A failed write means the connection is closed or closing for good, so only its first
  // failed write is logged; later ones fail silently.
  base::Result<> writeMessage(int messageType, const SendSocketMessage& message, int closeCode);
  // A text frame whose payload is already encoded (and shared with other connections); failures are
  // logged as writeMessage logs them.
  base::Result<> writeEncoded(const std::shared_ptr<const std::string>& payload);

  // Close frame 4001.
  void SendUnauthorizedCloseMessage();
  // Close frame 4002.
  void SendSessionClosedMessage();
  // Close frame 1013.
  void SendTryAgainLaterCloseMessage();

  // True once a close frame was queued on this connection: the hub no longer acts on what it sends.
  bool closing() const { return closing_.load(std::memory_order_acquire); }
  // True once a write to this connection failed: it takes no more frames, and deliveries skip it.
  bool writeFailed() const { return writeFailed_.load(std::memory_order_acquire); }

 private:
  base::Result<> failed(std::string err);

  std::atomic<bool> closing_{false};
  std::atomic<bool> writeFailed_{false};
};
using SocketClientPtr = std::shared_ptr<SocketClient>;

// Whether a message to `topic` reaches a client subscribed to `subscribed`: `subscribed` begins with
// `topic`, byte for byte. A topic that names a category ("/group-tasks/" and at least one more byte)
// stops at the end of the name: `subscribed` must equal it or go on with '/' after it (unless `topic`
// itself ends with '/'), so "/group-tasks/IT" reaches "/group-tasks/IT/x" but not
// "/group-tasks/ITSupport". A client that never subscribed (empty topic) gets no topic message.
bool TopicMatches(std::string_view subscribed, std::string_view topic);

class Registry {
 public:
  // One entry: the client and the topic it had subscribed when the snapshot was made. A walk decides
  // on and delivers to the entry from the entry alone: the keys of the client's ids rule out all but
  // the entries whose ids may match (the ids are compared only then), and the route hands the frames to
  // the connection's shard without reading the client or the connection, whose records are scattered
  // over the heap.
  struct Entry {
    SocketClientPtr client;
    std::string SubscribedTopic;
    std::uint64_t seq = 0;          // registration number: increases in registration order, never reused
    platform::http::WsRoute route;  // client->Conn->route()
    std::uint32_t userKey = 0;      // KeyOf(client->UserId)
    std::uint32_t sessionKey = 0;   // KeyOf(client->SessionId)

    bool userIs(std::uint32_t key, std::string_view userId) const { return userKey == key && client->UserId == userId; }
    bool sessionIs(std::uint32_t key, std::string_view sessionId) const {
      return sessionKey == key && client->SessionId == sessionId;
    }
  };
  // Entries of consecutive registrations; immutable once published, shared by the snapshots that have it.
  using Chunk = std::vector<Entry>;
  using Topics = std::vector<std::pair<std::string, std::size_t>>;
  static constexpr std::size_t kChunkEntries = 64;

  // One snapshot: the entries in registration order, and each distinct non-empty topic they subscribed
  // to (sorted byte-wise) with the number of entries on it. Since every topic that starts with a given
  // prefix sorts at or after the prefix and before any topic that does not, one binary search (two for
  // a category's topic) tells whether a topic message reaches anybody at all.
  class Snapshot {
   public:
    // Walks the entries in registration order.
    class Iterator {
     public:
      using value_type = Entry;
      using difference_type = std::ptrdiff_t;
      Iterator() = default;
      Iterator(const Snapshot* s, std::size_t chunk, std::size_t at) : s_(s), chunk_(chunk), at_(at) {}
      const Entry& operator*() const { return (*s_->chunks_[chunk_])[at_]; }
      const Entry* operator->() const { return &**this; }
      Iterator& operator++() {
        if (++at_ == s_->chunks_[chunk_]->size()) ++chunk_, at_ = 0;
        return *this;
      }
      Iterator operator++(int) {
        Iterator was = *this;
        ++*this;
        return was;
      }
      bool operator==(const Iterator& o) const { return chunk_ == o.chunk_ && at_ == o.at_; }

     private:
      const Snapshot* s_ = nullptr;
      std::size_t chunk_ = 0;
      std::size_t at_ = 0;
    };

    Iterator begin() const { return Iterator(this, 0, 0); }
    Iterator end() const { return Iterator(this, chunks_.size(), 0); }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const Topics& topics() const { return *topics_; }
    // The entries chunk by chunk, in registration order; none is empty.
    const std::vector<std::shared_ptr<const Chunk>>& chunks() const { return chunks_; }
    // Whether some entry's topic matches `topic` (TopicMatches); O(log topics).
    bool AnySubscribedTo(std::string_view topic) const;

   private:
    friend class Registry;
    std::vector<std::shared_ptr<const Chunk>> chunks_;  // none empty
    std::shared_ptr<const Topics> topics_ = std::make_shared<const Topics>();
    std::size_t size_ = 0;
  };

  // The key of a user or session id in the entries: equal ids have equal keys.
  static std::uint32_t KeyOf(std::string_view id);

  Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // The current snapshot (never null). Walk it without a lock; it never changes under the caller. Any
  // thread.
  std::shared_ptr<const Snapshot> snapshot() const;
  // A copy of the list of registered clients, in registration order. Any thread.
  std::vector<SocketClientPtr> GetSocketClients() const;
  // Number of registered connections. Any thread.
  std::size_t CountSocketClients() const;

  // Appends the client at the end; its SessionId and UserId must not change afterwards. Hub thread only.
  void AddSocketClient(SocketClientPtr client);
  // Removes the first entry of that connection, keeping the others' order; no entry, no change. Returns
  // the removed client (nullptr when there was none). Hub thread only.
  SocketClientPtr DeleteClientByConn(const WsConnectionPtr& conn);
  // Sets the topic of that connection's first entry (logs "Subscribing session %s to topic %s"); returns
  // false when the connection is not registered. Other connections of the same session keep their
  // topics. Hub thread only.
  bool SubscribeSocketClientToTopic(const WsConnectionPtr& conn, const std::string& topic);

 private:
  void publish(std::shared_ptr<const Snapshot> next);
  // The registration number of the first entry of `conn`, or 0 when it has none.
  std::uint64_t firstSeqOf(const WsConnectionPtr& conn) const;
  // The chunk index and position of the entry with registration number `seq` in `s`.
  static std::pair<std::size_t, std::size_t> locate(const Snapshot& s, std::uint64_t seq);

  mutable std::shared_mutex mutex_;
  std::shared_ptr<const Snapshot> current_;  // guarded by mutex_; each snapshot is immutable once published

  // Hub thread only: the registration numbers of each connection's entries (one, unless a connection was
  // added twice), and the number the next entry gets.
  std::unordered_multimap<const platform::http::WsConnection*, std::uint64_t> seqs_;
  std::uint64_t nextSeq_ = 1;
};

}  // namespace socketclients
