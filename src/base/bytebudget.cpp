/*
 * Keeps a shared byte count within a fixed capacity through one atomic counter: a share reserves
 * bytes there before raising its own size, and releases exactly that size on reset.
 */
#include "base/bytebudget.hpp"

#include <utility>

namespace base {

ByteBudget::Share::Share(Share&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), size_(std::exchange(other.size_, 0)) {}

ByteBudget::Share& ByteBudget::Share::operator=(Share&& other) noexcept {
  if (this != &other) {
    // Gives back the bytes held so far; overwriting size_ first would leave them counted as used.
    reset();
    budget_ = std::exchange(other.budget_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

bool ByteBudget::Share::grow(std::size_t bytes) {
  if (bytes == 0) return true;
  if (budget_ == nullptr || !budget_->reserve(bytes)) return false;
  size_ += bytes;
  return true;
}

void ByteBudget::Share::reset() {
  if (budget_ != nullptr && size_ > 0) budget_->release(size_);
  budget_ = nullptr;
  size_ = 0;
}

std::optional<ByteBudget::Share> ByteBudget::take(std::size_t bytes) {
  Share s = share();
  if (!s.grow(bytes)) return std::nullopt;
  return s;
}

// A failed exchange reloads `used`, so the limit is checked again: with capacity 100 and 70 used,
// 30 fits and 31 is refused.
bool ByteBudget::reserve(std::size_t bytes) {
  std::size_t used = used_.load(std::memory_order_relaxed);
  do {
    // Written as a subtraction so that a huge request cannot wrap around.
    if (bytes > capacity_ || used > capacity_ - bytes) return false;
  } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  return true;
}

}  // namespace base
