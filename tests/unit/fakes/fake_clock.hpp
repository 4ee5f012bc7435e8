#pragma once
// A Clock whose time moves only when a test says so. sleepFor waits until the test has advanced the
// time past the sleeper's deadline (or the stop token fires), so code that waits "one second" runs at
// once and in a known order. Thread-safe.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <stop_token>

#include "base/clock.hpp"

namespace fakes {

class FakeClock final : public base::Clock {
 public:
  explicit FakeClock(structs::TimePoint start = structs::Now()) : now_(start) {}

  structs::TimePoint now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }

  bool sleepFor(std::chrono::milliseconds duration, std::stop_token stop) override {
    std::unique_lock lock(mutex_);
    const structs::TimePoint deadline = now_ + duration;
    ++sleepers_;
    ++sleepCalls_;
    changed_.notify_all();
    const bool reached = changed_.wait(lock, stop, [&] { return now_ >= deadline; });
    --sleepers_;
    changed_.notify_all();
    return reached;
  }

  // Moves the time forward and wakes every sleeper whose deadline has passed.
  void advance(std::chrono::microseconds by) {
    std::lock_guard lock(mutex_);
    now_ += by;
    changed_.notify_all();
  }

  void set(structs::TimePoint to) {
    std::lock_guard lock(mutex_);
    now_ = to;
    changed_.notify_all();
  }

  // Blocks until at least `count` threads sleep on this clock: the explicit event a test waits for
  // before it advances the time, instead of sleeping.
  void waitForSleepers(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return sleepers_ >= count; });
  }

  // Blocks until sleepFor has been entered at least `count` times since construction. A loop that
  // sleeps between passes has finished pass n when it enters its sleep for the (n+1)th time, so this
  // tells a test that the pass it released has ended.
  void waitForSleepCalls(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return sleepCalls_ >= count; });
  }
  // How often sleepFor has been entered since construction.
  std::size_t sleepCalls() const {
    std::lock_guard lock(mutex_);
    return sleepCalls_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  structs::TimePoint now_;     // guarded by mutex_
  std::size_t sleepers_ = 0;   // guarded by mutex_
  std::size_t sleepCalls_ = 0;  // guarded by mutex_
};

}  // namespace fakes
