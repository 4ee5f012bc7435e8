#pragma once
// The clock seam. Code that reads the time or waits for it (session expiry, the step-lock ticker, step
// time limits) takes a Clock&, so tests can set the time and release waits without sleeping. main owns
// the one SystemClock; tests use the FakeClock of tests/unit/fakes.
#include <chrono>
#include <stop_token>

#include "base/time.hpp"

namespace base {

class Clock {
 public:
  virtual ~Clock() = default;
  // The wall-clock time, truncated to milliseconds (as structs::Now). Any thread.
  virtual structs::TimePoint now() const = 0;
  // Blocks the calling thread for `duration`, or until `stop` is requested; returns false when it was
  // stopped early. Any thread.
  virtual bool sleepFor(std::chrono::milliseconds duration, std::stop_token stop) = 0;
};

// The real clock: structs::Now() and a condition-variable wait that a stop request ends at once.
class SystemClock final : public Clock {
 public:
  structs::TimePoint now() const override;
  bool sleepFor(std::chrono::milliseconds duration, std::stop_token stop) override;
};

}  // namespace base
