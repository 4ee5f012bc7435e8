#include "modules/requestclient/limiter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_clock.hpp"

namespace {

using namespace std::chrono_literals;
using requestclient::CallLimiter;

// Jobs that hold their slot until the test opens the gate, and what happened to each of them. Every
// count the test waits for is an explicit event, never a sleep.
class Jobs {
 public:
  void submit(CallLimiter& limiter, std::string name) {
    limiter.submit(
        [this, name] {
          std::unique_lock lock(mutex_);
          started_.push_back(name);
          changed_.notify_all();
          changed_.wait(lock, [this] { return open_; });
          ran_.push_back(name);
          changed_.notify_all();
        },
        [this, name] {
          std::lock_guard lock(mutex_);
          rejected_.push_back(name);
          changed_.notify_all();
        });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Waits until `started` jobs have started and `settled` jobs have run or been rejected.
  void waitFor(std::size_t started, std::size_t settled) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return started_.size() >= started && ran_.size() + rejected_.size() >= settled; });
  }
  std::vector<std::string> ran() {
    std::lock_guard lock(mutex_);
    return ran_;
  }
  std::vector<std::string> rejected() {
    std::lock_guard lock(mutex_);
    return rejected_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;                  // guarded by mutex_
  std::vector<std::string> started_;   // guarded by mutex_
  std::vector<std::string> ran_;       // guarded by mutex_
  std::vector<std::string> rejected_;  // guarded by mutex_
};

// Jobs a..e are submitted at once to a limiter whose slots are all held; the time then moves on by
// `waited` before the held jobs finish.
TEST(CallLimiter, AJobThatFindsNoSlotWithinTheWaitIsRejectedAtItsEnd) {
  struct Case {
    const char* name;
    std::size_t slots;
    std::size_t jobs;
    std::chrono::milliseconds waited;
    std::vector<std::string> ran;
    std::vector<std::string> rejected;
  };
  const Case cases[] = {
      {"a slot each", 3, 3, 5000ms, {"a", "b", "c"}, {}},
      {"queued jobs start in order when slots free in time", 1, 3, 999ms, {"a", "b", "c"}, {}},
      {"the wait has ended for every queued job", 1, 3, 1000ms, {"a"}, {"b", "c"}},
      {"two slots, two waiting", 2, 4, 1000ms, {"a", "b"}, {"c", "d"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::FakeClock clock;
    CallLimiter limiter(c.slots, 1000ms, clock);
    Jobs jobs;
    for (std::size_t i = 0; i < c.jobs; ++i) jobs.submit(limiter, std::string(1, static_cast<char>('a' + i)));
    const std::size_t holding = std::min(c.slots, c.jobs);
    jobs.waitFor(holding, 0);
    if (c.jobs > c.slots) clock.waitForSleepers(1);  // the timer waits for the first deadline
    clock.advance(c.waited);
    jobs.waitFor(holding, c.rejected.size());
    jobs.open();
    jobs.waitFor(0, c.jobs);
    limiter.stop();
    std::vector<std::string> ran = jobs.ran();
    // Jobs that held slots at the same time finish in any order; queued ones start in submission order.
    if (c.slots > 1) std::sort(ran.begin(), ran.end());
    EXPECT_EQ(ran, c.ran);
    EXPECT_EQ(jobs.rejected(), c.rejected);
  }
}

TEST(CallLimiter, StopRejectsWhatWaitsAndEverythingAfter) {
  fakes::FakeClock clock;
  CallLimiter limiter(1, 1000ms, clock);
  Jobs jobs;
  jobs.submit(limiter, "running");
  jobs.waitFor(1, 0);
  jobs.submit(limiter, "queued");
  EXPECT_EQ(limiter.waiting(), 1u);
  EXPECT_EQ(limiter.running(), 1u);
  // stop() rejects the queued job at once and then waits for the running one, which it never cuts short.
  std::thread stopper([&limiter] { limiter.stop(); });
  jobs.waitFor(1, 1);
  jobs.open();
  stopper.join();
  jobs.submit(limiter, "late");
  EXPECT_EQ(jobs.ran(), std::vector<std::string>{"running"});
  EXPECT_EQ(jobs.rejected(), (std::vector<std::string>{"queued", "late"}));
}

TEST(CallLimiter, AJobThatThrowsFreesItsSlot) {
  fakes::FakeClock clock;
  CallLimiter limiter(1, 1000ms, clock);
  limiter.submit([] { throw std::runtime_error("boom"); }, [] { ADD_FAILURE() << "rejected"; });
  Jobs jobs;
  jobs.open();
  jobs.submit(limiter, "next");
  jobs.waitFor(1, 1);
  limiter.stop();
  EXPECT_EQ(jobs.ran(), std::vector<std::string>{"next"});
}

}  // namespace
