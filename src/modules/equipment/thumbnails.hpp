#pragma once
// The thumbnail proxy's memory: pictures fetched lately, and the fetches in progress. Repeated requests
// for one stock item cost one pair of inventory requests while the picture is cached, and requests that
// arrive while it is being fetched wait for that fetch instead of starting their own.
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/bytebudget.hpp"
#include "base/clock.hpp"
#include "base/result.hpp"
#include "modules/requestclient/requestclient.hpp"

namespace equipment {

// A fetched picture: its bytes and their share of the inventory client's budget of bytes in flight. The
// cache and every answer sending it share one copy, which counts against the budget once, until the
// last of them lets go.
struct PictureBytes {
  std::string bytes;
  base::ByteBudget::Share held;
};
using Picture = std::shared_ptr<const PictureBytes>;

// Pictures by stock item id, bounded by count and bytes; an entry lives `ttl` from when it was put. When
// a bound would be passed, the entries used longest ago go first. What the cache keeps stays counted
// in the budget of bytes in flight (at most maxBytes of it). Not thread-safe: Thumbnails guards it.
class ThumbnailCache {
 public:
  struct Limits {
    std::size_t maxEntries = 256;
    std::size_t maxBytes = 16u << 20;
    std::size_t maxEntryBytes = 1u << 20;  // a larger picture is not kept
    std::chrono::milliseconds ttl = std::chrono::minutes(5);
  };

  // `clock` must outlive the cache.
  ThumbnailCache(const Limits& limits, base::Clock& clock);

  // The picture put for `stockItemId` less than ttl ago (it becomes the most recently used), else
  // nullptr; an entry found expired is dropped.
  Picture find(const std::string& stockItemId);
  // Keeps `picture` for `stockItemId`, replacing what was there, unless it is null or larger than
  // maxEntryBytes; then drops the least recently used entries until both bounds hold.
  void put(const std::string& stockItemId, Picture picture);

  std::size_t size() const { return index_.size(); }
  std::size_t bytes() const { return bytes_; }

 private:
  struct Entry {
    std::string stockItemId;
    Picture picture;
    structs::TimePoint expires;
  };
  void erase(std::list<Entry>::iterator it);

  const Limits limits_;
  base::Clock& clock_;
  std::list<Entry> entries_;  // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
  std::size_t bytes_ = 0;
};

// Thumbnails of stock items, fetched through the inventory client and cached. Any thread.
class Thumbnails {
 public:
  using Done = std::function<void(base::Result<Picture>)>;
  // Fetches one picture; the real one is GetEquipmentStorixThumbnail inside a StorixClient job.
  // It returns the picture's answer, whose bytes stay held in the budget until it is dropped.
  using Fetch = std::function<base::Result<requestclient::StorixApiResponse>(const std::string& stockItemId)>;

  // `storix` and `clock` must outlive this object.
  Thumbnails(requestclient::StorixClient& storix, const ThumbnailCache::Limits& limits, base::Clock& clock);
  // The same with another fetch (tests).
  Thumbnails(requestclient::StorixClient& storix, const ThumbnailCache::Limits& limits, base::Clock& clock,
             Fetch fetch);

  // Calls `done` once with the stock item's picture: on the calling thread when it is cached, else on
  // a thread of the inventory client when the one fetch for this item (started now or already under
  // way) ends. A failed fetch is not cached: every request waiting for it gets its error, and the next
  // request fetches again. No slot within the client's wait: the error has the code kNoSlot.
  void get(const std::string& stockItemId, Done done);

  // Stock items being fetched (tests).
  std::size_t fetching() const;

 private:
  void finish(const std::string& stockItemId, const base::Result<Picture>& result);

  requestclient::StorixClient& storix_;
  const Fetch fetch_;
  mutable std::mutex mutex_;
  ThumbnailCache cache_;                            // guarded by mutex_
  std::map<std::string, std::vector<Done>> waiting_;  // guarded by mutex_; one entry per fetch under way
};

}  // namespace equipment
