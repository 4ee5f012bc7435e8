// The count of open client connections, HTTP and WebSocket together, against the server's maximum.
// A slot is taken when a connection is accepted and travels with its socket: from the HTTP session to
// the WebSocket connection it is upgraded to, and goes back when that socket is closed.
// Platform-internal: included by src/platform/*.cpp only.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <utility>

namespace platform::http::detail {

class ConnectionSlots;

// One taken slot, or none. Move-only; destroying or resetting it gives the slot back.
class ConnectionSlot {
 public:
  ConnectionSlot() = default;
  ConnectionSlot(ConnectionSlot&& other) noexcept : owner_(std::move(other.owner_)) {}
  ConnectionSlot& operator=(ConnectionSlot&& other) noexcept {
    if (this != &other) {
      reset();
      owner_ = std::move(other.owner_);
    }
    return *this;
  }
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;
  ~ConnectionSlot() { reset(); }

  // Gives the slot back (nothing when this holds none).
  inline void reset();
  explicit operator bool() const { return owner_ != nullptr; }

 private:
  friend class ConnectionSlots;
  explicit ConnectionSlot(std::shared_ptr<ConnectionSlots> owner) : owner_(std::move(owner)) {}
  std::shared_ptr<ConnectionSlots> owner_;  // keeps the count alive while a socket outlives the server
};

class ConnectionSlots : public std::enable_shared_from_this<ConnectionSlots> {
 public:
  // At most `max` slots are out at once (at least one).
  explicit ConnectionSlots(std::size_t max) : max_(max ? max : 1) {}

  // A slot, or an empty one when all are taken. Any thread.
  ConnectionSlot tryTake() {
    std::size_t n = inUse_.load(std::memory_order_relaxed);
    do {
      if (n >= max_) return {};
    } while (!inUse_.compare_exchange_weak(n, n + 1, std::memory_order_relaxed));
    return ConnectionSlot(shared_from_this());
  }

  std::size_t inUse() const { return inUse_.load(std::memory_order_relaxed); }
  std::size_t max() const { return max_; }

 private:
  friend class ConnectionSlot;
  const std::size_t max_;
  std::atomic<std::size_t> inUse_{0};
};

inline void ConnectionSlot::reset() {
  if (!owner_) return;
  owner_->inUse_.fetch_sub(1, std::memory_order_relaxed);
  owner_.reset();
}

}  // namespace platform::http::detail
