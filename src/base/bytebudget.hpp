#pragma once
// A cap on the bytes that many holders keep in memory at once (for example every answer of an outside
// service that is being received or waits to be sent on). Holders take bytes in shares that grow as data
// arrives and give them back when the share is destroyed. Any thread may use a budget and its shares;
// one share is used by one thread at a time.
#include <atomic>
#include <cstddef>
#include <optional>

namespace base {

class ByteBudget {
 public:
  explicit ByteBudget(std::size_t capacity) : capacity_(capacity) {}
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  // Bytes taken from a budget; they are given back when the share is destroyed or reset. Move-only.
  // The budget must outlive its shares.
  class Share {
   public:
    Share() = default;
    Share(Share&& other) noexcept;
    Share& operator=(Share&& other) noexcept;
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;
    ~Share() { reset(); }

    // Takes `bytes` more from the budget. Returns false, taking nothing, when that would pass the
    // budget's capacity (or when the share belongs to no budget and `bytes` is not 0).
    [[nodiscard]] bool grow(std::size_t bytes);
    // Gives every byte back; the share then belongs to no budget.
    void reset();
    std::size_t size() const { return size_; }

   private:
    friend class ByteBudget;
    explicit Share(ByteBudget* budget) : budget_(budget) {}
    ByteBudget* budget_ = nullptr;
    std::size_t size_ = 0;
  };

  // An empty share of this budget, to grow as data arrives.
  Share share() { return Share(this); }
  // A share of `bytes`, or nullopt when they would pass the capacity.
  std::optional<Share> take(std::size_t bytes);

  std::size_t capacity() const { return capacity_; }
  // Bytes held by all shares together.
  std::size_t used() const { return used_.load(std::memory_order_relaxed); }

 private:
  bool reserve(std::size_t bytes);
  void release(std::size_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }

  const std::size_t capacity_;
  std::atomic<std::size_t> used_{0};
};

}  // namespace base
