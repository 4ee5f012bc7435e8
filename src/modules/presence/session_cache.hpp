#pragma once
// Stored login sessions kept in memory for the HTTP access check, so that a request with a known token
// costs no database round trip. An entry is the session's user and expiry as read from `user_sessions`
// (only sessions that admitted: misses and refusals are never kept). It is served for kRereadAfter after
// its read; then one request reads the row again while the others are still served the entry for at
// most kRefreshGrace, so a row changed behind the server's back is seen within about a second and a busy
// token costs one read a second, not one per request under way at that moment. Every code path of this server that deletes a session or moves its expiry, or
// deactivates or deletes a user, drops the entries it touched after its write; a read that was under way
// while a drop ran is not kept (each shard counts its drops). Thread-safe: any thread; the shards have a
// lock each, so admissions of different tokens rarely meet on one.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/time.hpp"

namespace presence {

class SessionCache {
 public:
  // How long an entry is served after the read that filled it.
  static constexpr std::chrono::milliseconds kRereadAfter{1000};
  // How long past kRereadAfter an entry is still served while its re-read is under way.
  static constexpr std::chrono::milliseconds kRefreshGrace{100};
  static constexpr std::size_t kShards = 64;

  struct Entry {
    std::string userId;
    structs::TimePoint expiresAt;
  };

  // What a read of the session needs to fill the cache afterwards: the shard's drop count and the time,
  // both taken before the read.
  struct Ticket {
    std::uint64_t generation = 0;
    structs::TimePoint readAt;
  };

  // `perShard` bounds each shard; when a shard is full, entries past their re-read time or their expiry
  // go first, then an arbitrary one.
  explicit SessionCache(std::size_t perShard = 2048) : perShard_(perShard) {}

  // The entry for the stored session id (the token's digest) when it was read less than kRereadAfter
  // before `now`, or less than kRereadAfter + kRefreshGrace while another caller re-reads it; nullopt
  // means "read the row" (the first caller past kRereadAfter is that re-reader). The caller still
  // checks expiresAt against `now`.
  std::optional<Entry> find(std::string_view sessionId, structs::TimePoint now);
  // Taken before reading the row that a later fill() stores.
  Ticket ticket(std::string_view sessionId, structs::TimePoint now) const;
  // Keeps what the read found, unless a drop ran in the session's shard since `ticket` was taken.
  void fill(const std::string& sessionId, const Ticket& ticket, Entry entry);

  // Forgets one session; called after its row was deleted or its expiry moved.
  void drop(std::string_view sessionId);
  // Forgets the entry a re-read refused, so that no one else is served it meanwhile. Unlike drop() it
  // leaves fills under way alone: it follows a read, not a write.
  void forget(std::string_view sessionId);
  // Forgets every session of the user; called after the user's sessions were deleted or the user was
  // deactivated or deleted. Visits every shard.
  void dropUser(std::string_view userId);
  // Forgets everything (tests that reuse tokens across databases).
  void clear();

  std::size_t size() const;

 private:
  struct Slot {
    Entry entry;
    structs::TimePoint readAt;
    bool rereading = false;  // a caller was sent to read the row again
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
  };
  struct Shard {
    mutable std::mutex mutex;
    std::unordered_map<std::string, Slot, Hash, std::equal_to<>> slots;  // guarded by mutex
    std::uint64_t generation = 0;                 // guarded by mutex; +1 per drop
  };

  Shard& shardOf(std::string_view sessionId);
  const Shard& shardOf(std::string_view sessionId) const;
  void makeRoom(Shard& shard, structs::TimePoint now);

  const std::size_t perShard_;
  std::array<Shard, kShards> shards_;
};

// The process's one cache: the access check fills it; the code that deletes sessions or deactivates
// users drops from it.
SessionCache& Sessions();

}  // namespace presence
