/*
 * Serves thumbnails from a bounded in-memory cache and lets simultaneous requests for one stock
 * item share a single fetch. A miss queues its callback under the item's id, and only the first
 * one submits a job; the job's result or its refusal goes through finish to every queued callback.
 * The cache list runs from most to least recently used, with an index from id to list node. The
 * cache takes no lock itself, so Thumbnails calls it with mutex_ held.
 */
#include "modules/equipment/thumbnails.hpp"

#include <utility>

#include "modules/equipment/equipment.hpp"

namespace equipment {

ThumbnailCache::ThumbnailCache(const Limits& limits, base::Clock& clock) : limits_(limits), clock_(clock) {}

Picture ThumbnailCache::find(const std::string& stockItemId) {
  auto found = index_.find(stockItemId);
  if (found == index_.end()) return nullptr;
  auto it = found->second;
  // Hits do not extend the lifetime: with a ttl of 60 s, a picture put at second 100 is gone from
  // second 160 on.
  if (clock_.now() >= it->expires) {
    erase(it);
    return nullptr;
  }
  // Splicing moves the node without invalidating the iterator held in index_.
  entries_.splice(entries_.begin(), entries_, it);
  return it->picture;
}

void ThumbnailCache::put(const std::string& stockItemId, Picture picture) {
  if (!picture || picture->bytes.size() > limits_.maxEntryBytes || limits_.maxEntries == 0) return;
  // The old entry goes first so its bytes are not counted twice: replacing 40 bytes by 50 in a
  // total of 100 gives 110.
  if (auto found = index_.find(stockItemId); found != index_.end()) erase(found->second);
  bytes_ += picture->bytes.size();
  entries_.push_front(Entry{stockItemId, std::move(picture), clock_.now() + limits_.ttl});
  index_[stockItemId] = entries_.begin();
  while (index_.size() > limits_.maxEntries || bytes_ > limits_.maxBytes) erase(std::prev(entries_.end()));
}

void ThumbnailCache::erase(std::list<Entry>::iterator it) {
  bytes_ -= it->picture->bytes.size();
  // The key is read from the node, so the node must be erased last.
  index_.erase(it->stockItemId);
  entries_.erase(it);
}

Thumbnails::Thumbnails(requestclient::StorixClient& storix, const ThumbnailCache::Limits& limits,
                       base::Clock& clock)
    : Thumbnails(storix, limits, clock,
                 [&storix](const std::string& id) { return GetEquipmentStorixThumbnail(storix, id); }) {}

Thumbnails::Thumbnails(requestclient::StorixClient& storix, const ThumbnailCache::Limits& limits,
                       base::Clock& clock, Fetch fetch)
    : storix_(storix), fetch_(std::move(fetch)), cache_(limits, clock) {}

void Thumbnails::get(const std::string& stockItemId, Done done) {
  {
    std::unique_lock lock(mutex_);
    if (Picture cached = cache_.find(stockItemId)) {
      lock.unlock();
      done(std::move(cached));
      return;
    }
    auto [entry, first] = waiting_.try_emplace(stockItemId);
    entry->second.push_back(std::move(done));
    if (!first) return;  // the fetch under way answers this request too
  }
  storix_.submit(
      [this, stockItemId] {
        base::Result<Picture> result = base::Fail(base::ErrorKind::Internal, "no fetch");
        auto answer = fetch_(stockItemId);
        if (answer) {
          result = std::make_shared<const PictureBytes>(PictureBytes{std::move(answer->Body), std::move(answer->Held)});
        } else {
          result = base::Fail(std::move(answer.error()));
        }
        finish(stockItemId, result);
      },
      [this, stockItemId] {
        finish(stockItemId, base::Fail(base::ErrorKind::OutsideService, "no free slot for an inventory request",
                                       requestclient::kNoSlot));
      });
}

void Thumbnails::finish(const std::string& stockItemId, const base::Result<Picture>& result) {
  std::vector<Done> waiters;
  {
    std::lock_guard lock(mutex_);
    // Only successes are cached; after a failure the next request fetches again.
    if (result) cache_.put(stockItemId, *result);
    auto entry = waiting_.find(stockItemId);
    if (entry != waiting_.end()) {
      waiters = std::move(entry->second);
      waiting_.erase(entry);
    }
  }
  // Callbacks run without mutex_, so one may call get again without deadlock.
  for (const Done& done : waiters) done(result);
}

std::size_t Thumbnails::fetching() const {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

}  // namespace equipment
