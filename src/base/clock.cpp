#include "base/clock.hpp"

#include <condition_variable>
#include <mutex>

namespace base {

structs::TimePoint SystemClock::now() const { return structs::Now(); }

bool SystemClock::sleepFor(std::chrono::milliseconds duration, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  // wait_for with a stop token returns the predicate's value: true only when a stop was requested.
  return !wake.wait_for(lock, stop, duration, [] { return false; });
}

}  // namespace base
