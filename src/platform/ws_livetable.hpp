// The connections one shard serves, keyed by address and owned by the table: an open-addressing table
// with linear probing. A fan-out looks up every receiver it was handed; in a node-based map each lookup
// is two dependent cache misses (bucket, node) that nothing can fetch ahead, while here the slot a
// lookup starts at follows from the address alone, so the caller can prefetch it a few receivers ahead.
// Not thread-safe: the shard thread alone uses it.
// Platform-internal: included by src/platform/*.cpp only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace platform::http::detail {

template <class T>
class WsLiveTable {
 public:
  // Adds `item`, which must not be in the table.
  void insert(std::shared_ptr<T> item) {
    if ((size_ + 1) * 4 > slots_.size() * 3) grow();
    place(std::move(item));
    ++size_;
  }

  // Takes `key` out and returns its owner; nullptr when it is not in the table.
  std::shared_ptr<T> erase(const T* key) {
    if (slots_.empty()) return nullptr;
    std::size_t i = home(key);
    while (slots_[i].key != key) {
      if (slots_[i].key == nullptr) return nullptr;
      i = (i + 1) & mask();
    }
    std::shared_ptr<T> owner = std::move(slots_[i].owner);
    slots_[i].key = nullptr;
    --size_;
    // Moves later entries of the probe run back into the hole, so that every entry stays reachable from
    // its home slot without tombstones.
    std::size_t hole = i;
    for (std::size_t j = (i + 1) & mask(); slots_[j].key != nullptr; j = (j + 1) & mask()) {
      const std::size_t h = home(slots_[j].key);
      // The entry at j may move to the hole only when its home is not in (hole, j], cyclically.
      const bool stays = hole <= j ? (hole < h && h <= j) : (hole < h || h <= j);
      if (stays) continue;
      slots_[hole] = std::move(slots_[j]);
      slots_[j].key = nullptr;
      hole = j;
    }
    return owner;
  }

  // The entry at `key`, or nullptr. Reads only the table: `key` may point to freed memory.
  T* find(const T* key) const {
    if (slots_.empty()) return nullptr;
    for (std::size_t i = home(key);; i = (i + 1) & mask()) {
      if (slots_[i].key == key) return slots_[i].key;
      if (slots_[i].key == nullptr) return nullptr;
    }
  }

  // Asks the processor for the slot where find(key) starts.
  void prefetch(const T* key) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[home(key)]);
  }

  std::size_t size() const { return size_; }

  // Calls f(const std::shared_ptr<T>&) for each entry; f must not change the table.
  template <class F>
  void forEach(F&& f) const {
    for (const auto& slot : slots_) {
      if (slot.key != nullptr) f(slot.owner);
    }
  }

  // Drops every entry and gives the slots back.
  void clear() {
    std::vector<Slot>().swap(slots_);
    size_ = 0;
  }

 private:
  struct Slot {
    T* key = nullptr;
    std::shared_ptr<T> owner;
  };

  std::size_t mask() const { return slots_.size() - 1; }
  std::size_t home(const T* key) const {
    // Fibonacci hashing of the address: allocations are aligned, so its low bits say little.
    const auto bits = reinterpret_cast<std::uintptr_t>(key) * 0x9E3779B97F4A7C15ull;
    return static_cast<std::size_t>(bits >> shift_);
  }
  void place(std::shared_ptr<T> item) {
    std::size_t i = home(item.get());
    while (slots_[i].key != nullptr) i = (i + 1) & mask();
    slots_[i].key = item.get();
    slots_[i].owner = std::move(item);
  }
  void grow() {
    std::vector<Slot> old = std::move(slots_);
    const std::size_t capacity = old.empty() ? 16 : old.size() * 2;
    slots_ = std::vector<Slot>(capacity);
    shift_ = 64;
    for (std::size_t c = capacity; c > 1; c >>= 1) --shift_;
    for (auto& slot : old) {
      if (slot.key != nullptr) place(std::move(slot.owner));
    }
  }

  std::vector<Slot> slots_;  // a power of two in size, at most three quarters full
  std::size_t size_ = 0;
  unsigned shift_ = 64;      // 64 - log2(slots_.size())
};

}  // namespace platform::http::detail
