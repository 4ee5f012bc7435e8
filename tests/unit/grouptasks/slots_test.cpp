// The script slots on their own: at most `limit` jobs hold a slot, the others wait in the order they
// came without a thread, and a slot comes back on every way out of a job.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "modules/grouptasks/slots.hpp"
#include "utils/log_capture.hpp"

namespace grouptasks {
namespace {

using namespace std::chrono_literals;

// Jobs that say when they start and then wait until the test lets them end.
class Jobs {
 public:
  ScriptSlots::Job job(int id, std::function<void(ScriptSlots::Slot&)> body = {}) {
    return [this, id, body = std::move(body)](ScriptSlots::Slot slot) {
      std::unique_lock lock(mu_);
      started_.push_back(id);
      ++running_;
      peak_ = std::max(peak_, running_);
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_.contains(id); });
      --running_;
      ended_.push_back(id);
      changed_.notify_all();
      lock.unlock();
      if (body) body(slot);
    };
  }
  void letEnd(int id) {
    std::lock_guard lock(mu_);
    released_.insert(id);
    changed_.notify_all();
  }
  // Waits (at most 10 s) until `count` jobs have started / ended.
  std::vector<int> started(std::size_t count) { return waitFor(started_, count); }
  std::vector<int> ended(std::size_t count) { return waitFor(ended_, count); }
  int peak() {
    std::lock_guard lock(mu_);
    return peak_;
  }

 private:
  std::vector<int> waitFor(const std::vector<int>& list, std::size_t count) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, 10s, [&] { return list.size() >= count; });
    return list;
  }

  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<int> started_, ended_;  // guarded by mu_
  std::set<int> released_;            // guarded by mu_
  int running_ = 0, peak_ = 0;        // guarded by mu_
};

// Waits until every slot is back: the jobs' threads touch the slots until then.
void waitIdle(const ScriptSlots& slots) {
  for (int i = 0; i < 10000 && (slots.held() != 0 || slots.waiting() != 0); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(slots.held(), 0u);
  EXPECT_EQ(slots.waiting(), 0u);
}

TEST(ScriptSlots, AtMostTheLimitRunAndTheOthersStartInTheOrderTheyCame) {
  ScriptSlots slots(2);
  Jobs jobs;
  for (int id = 0; id < 5; ++id) slots.submit(jobs.job(id));
  EXPECT_EQ(jobs.started(2).size(), 2u);
  EXPECT_EQ(slots.held(), 2u);
  EXPECT_EQ(slots.waiting(), 3u);

  // Whichever job ends, the oldest waiting one takes its slot.
  jobs.letEnd(1);
  EXPECT_EQ(jobs.started(3).back(), 2);
  jobs.letEnd(0);
  EXPECT_EQ(jobs.started(4).back(), 3);
  jobs.letEnd(3);
  EXPECT_EQ(jobs.started(5).back(), 4);
  jobs.letEnd(2);
  jobs.letEnd(4);
  EXPECT_EQ(jobs.ended(5).size(), 5u);
  EXPECT_EQ(jobs.peak(), 2);
  waitIdle(slots);
}

TEST(ScriptSlots, ASlotComesBackOnEveryWayOutOfAJob) {
  testing_utils::LogCapture log;
  ScriptSlots slots(1);
  Jobs jobs;
  slots.submit(jobs.job(0, [](ScriptSlots::Slot&) { throw std::runtime_error("boom"); }));
  slots.submit(jobs.job(1, [](ScriptSlots::Slot& slot) {
    ScriptSlots::Slot moved = std::move(slot);  // moving it on gives nothing back twice
    moved.release();
    moved.release();
  }));
  slots.submit(jobs.job(2));
  for (int id = 0; id < 3; ++id) jobs.letEnd(id);
  EXPECT_EQ(jobs.ended(3), (std::vector<int>{0, 1, 2}));
  waitIdle(slots);
  EXPECT_EQ(jobs.peak(), 1);
  // The exception is logged on the job's thread after its slot went back.
  for (int i = 0; i < 10000 && !log.contains("boom"); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(log.contains("boom")) << log.all();
}

TEST(ScriptSlots, AJobThatGivesItsSlotBackEarlyLetsTheNextStartWhileItGoesOn) {
  ScriptSlots slots(1);
  std::mutex mu;
  std::condition_variable cv;
  bool secondRan = false;
  bool firstDone = false;
  slots.submit([&](ScriptSlots::Slot slot) {
    slot.release();  // as a step does when its script has ended
    std::unique_lock lock(mu);
    cv.wait_for(lock, 10s, [&] { return secondRan; });
    firstDone = true;
    cv.notify_all();
  });
  slots.submit([&](ScriptSlots::Slot) {
    std::lock_guard lock(mu);
    secondRan = true;
    cv.notify_all();
  });
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return firstDone; }));
    EXPECT_TRUE(secondRan);
  }
  waitIdle(slots);
}

}  // namespace
}  // namespace grouptasks
