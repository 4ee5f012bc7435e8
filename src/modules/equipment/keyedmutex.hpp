#pragma once
// Mutual exclusion per key: holders of one key run one at a time, holders of different keys do not
// wait for each other. An entry exists only while someone holds or waits for its key, so the map never
// grows beyond the keys in use. Any thread may call.
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace equipment {

class KeyedMutex {
  struct Entry {
    std::mutex mutex;
    std::size_t users = 0;  // holders and waiters; guarded by KeyedMutex::mutex_
  };

 public:
  // Holds the key's lock until destroyed.
  class Guard {
   public:
    Guard(Guard&& other) noexcept : owner_(other.owner_), key_(std::move(other.key_)), entry_(other.entry_) {
      other.owner_ = nullptr;
      other.entry_ = nullptr;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ != nullptr) owner_->release(key_, entry_);
    }

   private:
    friend class KeyedMutex;
    Guard(KeyedMutex* owner, std::string key, Entry* entry) : owner_(owner), key_(std::move(key)), entry_(entry) {}
    KeyedMutex* owner_;
    std::string key_;
    Entry* entry_;
  };

  // Blocks until no other guard of `key` exists.
  [[nodiscard]] Guard lock(const std::string& key) {
    Entry* entry = nullptr;
    {
      std::lock_guard lock(mutex_);
      auto& slot = entries_[key];
      if (!slot) slot = std::make_unique<Entry>();
      ++slot->users;
      entry = slot.get();
    }
    // Waiting happens outside mutex_, so other keys stay free.
    entry->mutex.lock();
    return Guard(this, key, entry);
  }

  // Keys with a holder or waiter (for tests).
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }

 private:
  void release(const std::string& key, Entry* entry) {
    entry->mutex.unlock();
    std::lock_guard lock(mutex_);
    if (--entry->users == 0) entries_.erase(key);
  }

  mutable std::mutex mutex_;
  std::map<std::string, std::unique_ptr<Entry>> entries_;  // guarded by mutex_
};

}  // namespace equipment
