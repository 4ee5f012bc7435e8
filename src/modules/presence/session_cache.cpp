/*
 * Keeps recently read sessions in shards picked by a hash of the session id, each with its own
 * lock. A caller asks find() first; on nullopt it takes a ticket(), reads the row and passes the
 * result with that ticket to fill(). drop(), dropUser() and clear() raise the shard's generation
 * under the same lock they erase under, and fill() discards a result whose ticket carries an older
 * generation. A ticket taken after the read would miss a drop that ran during it.
 */
#include "modules/presence/session_cache.hpp"

#include <iterator>
#include <utility>

namespace presence {
namespace {

// A read whose time lies ahead of `now` (the wall clock was set back) is as good as stale.
bool fresh(structs::TimePoint readAt, structs::TimePoint now) {
  return readAt <= now && now - readAt < SessionCache::kRereadAfter;
}

}  // namespace

SessionCache::Shard& SessionCache::shardOf(std::string_view sessionId) {
  return shards_[Hash{}(sessionId) % kShards];
}

const SessionCache::Shard& SessionCache::shardOf(std::string_view sessionId) const {
  return shards_[Hash{}(sessionId) % kShards];
}

std::optional<SessionCache::Entry> SessionCache::find(std::string_view sessionId, structs::TimePoint now) {
  Shard& shard = shardOf(sessionId);
  std::lock_guard lock(shard.mutex);
  auto it = shard.slots.find(sessionId);
  if (it == shard.slots.end()) return std::nullopt;
  Slot& slot = it->second;
  if (fresh(slot.readAt, now)) return slot.entry;
  // With a read at 0 ms, calls up to 999 ms get the entry above. From 1000 to 1099 ms the first
  // caller gets nullopt and the rest the entry; from 1100 ms on everyone gets nullopt.
  if (slot.readAt <= now && now - slot.readAt < kRereadAfter + kRefreshGrace) {
    if (slot.rereading) return slot.entry;
    slot.rereading = true;
  }
  return std::nullopt;
}

SessionCache::Ticket SessionCache::ticket(std::string_view sessionId, structs::TimePoint now) const {
  const Shard& shard = shardOf(sessionId);
  std::lock_guard lock(shard.mutex);
  return Ticket{shard.generation, now};
}

void SessionCache::fill(const std::string& sessionId, const Ticket& ticket, Entry entry) {
  Shard& shard = shardOf(sessionId);
  std::lock_guard lock(shard.mutex);
  // A drop since the ticket may have removed this very row after the read saw it.
  if (shard.generation != ticket.generation) return;
  auto it = shard.slots.find(sessionId);
  if (it != shard.slots.end()) {
    // Replacing the whole slot also resets rereading, so the next expiry can pick a re-reader
    // again.
    it->second = Slot{std::move(entry), ticket.readAt};
    return;
  }
  if (shard.slots.size() >= perShard_) makeRoom(shard, ticket.readAt);
  shard.slots.emplace(sessionId, Slot{std::move(entry), ticket.readAt});
}

void SessionCache::makeRoom(Shard& shard, structs::TimePoint now) {
  std::erase_if(shard.slots, [&](const auto& kv) {
    return !fresh(kv.second.readAt, now) || kv.second.entry.expiresAt < now;
  });
  // An arbitrary entry goes only if the purge freed nothing. The empty check matters when
  // perShard_ is 0.
  if (shard.slots.size() >= perShard_ && !shard.slots.empty()) shard.slots.erase(shard.slots.begin());
}

void SessionCache::drop(std::string_view sessionId) {
  Shard& shard = shardOf(sessionId);
  std::lock_guard lock(shard.mutex);
  // Counted even when no slot exists, because a read under way may be about to fill one.
  ++shard.generation;
  if (auto it = shard.slots.find(sessionId); it != shard.slots.end()) shard.slots.erase(it);
}

void SessionCache::forget(std::string_view sessionId) {
  Shard& shard = shardOf(sessionId);
  std::lock_guard lock(shard.mutex);
  if (auto it = shard.slots.find(sessionId); it != shard.slots.end()) shard.slots.erase(it);
}

void SessionCache::dropUser(std::string_view userId) {
  // Shards are chosen by session id, so one user's sessions can lie in several.
  for (Shard& shard : shards_) {
    std::lock_guard lock(shard.mutex);
    ++shard.generation;
    std::erase_if(shard.slots, [&](const auto& kv) { return kv.second.entry.userId == userId; });
  }
}

void SessionCache::clear() {
  for (Shard& shard : shards_) {
    std::lock_guard lock(shard.mutex);
    ++shard.generation;
    shard.slots.clear();
  }
}

std::size_t SessionCache::size() const {
  std::size_t n = 0;
  for (const Shard& shard : shards_) {
    std::lock_guard lock(shard.mutex);
    n += shard.slots.size();
  }
  return n;
}

SessionCache& Sessions() {
  static SessionCache cache;
  return cache;
}

}  // namespace presence
