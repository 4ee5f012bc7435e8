/*
 * These tests run jobs as fibers on event threads and check that a waiting fiber gives its thread
 * to others. The test thread spawns the jobs, which wait on pipes, time-outs, Park or a WaitList
 * and report back through atomics, promises or a latch. Jobs capture the test's locals by
 * reference, so each test waits for its jobs before it reads their results.
 */
#include "platform/fiber.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using platform::fiber::EventThreads;

struct Pipe {
  int fds[2]{-1, -1};
  Pipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~Pipe() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  int in() const { return fds[0]; }
  int out() const { return fds[1]; }
};

// Blocks the test until `n` calls of done() or a few seconds.
class Latch {
 public:
  // The count must start above zero: the latch opens only when a call to done() brings it down to
  // exactly zero.
  explicit Latch(int n) : left_(n) {}
  void done() {
    // The atomic decrement lets one caller alone see zero; setting the promise a second time would
    // throw.
    if (--left_ == 0) promise_.set_value();
  }
  bool wait() { return future_.wait_for(10s) == std::future_status::ready; }

 private:
  std::atomic<int> left_;
  std::promise<void> promise_;
  // Declared after promise_, because members are initialised in order and this one is taken from
  // it.
  std::future<void> future_ = promise_.get_future();
};

TEST(FiberTest, ManyFibersOnOneThreadInterleaveTheirWaitsOnPipes) {
  constexpr int kFibers = 50;
  constexpr int kRounds = 20;
  // Created at full size and not grown: a copied Pipe would close the same descriptors twice.
  std::vector<Pipe> pipes(kFibers);
  EventThreads threads(1);
  std::vector<int> sums(kFibers, 0);
  std::atomic<int> onFiber{0};
  Latch finished(kFibers);
  std::thread::id loopThread;
  std::mutex mu;
  for (int i = 0; i < kFibers; ++i) {
    threads.spawn(0, [&, i] {
      if (platform::fiber::OnFiber()) ++onFiber;
      {
        std::lock_guard lock(mu);
        loopThread = std::this_thread::get_id();
      }
      for (int r = 0; r < kRounds; ++r) {
        // The negative time-out means no limit, as in poll. A failing ASSERT only leaves this job,
        // which then never calls done(), so the test fails when the latch's wait runs out.
        ASSERT_EQ(platform::fiber::WaitFd(pipes[i].in(), POLLIN, -1ms) & POLLIN, POLLIN);
        char c = 0;
        ASSERT_EQ(::read(pipes[i].in(), &c, 1), 1);
        // A plain int is enough: one fiber writes it, and the test reads it only after the latch
        // has opened.
        sums[i] += c;
      }
      finished.done();
    });
  }
  // One byte per pipe per round, in reverse order: every fiber waits while others run.
  for (int r = 0; r < kRounds; ++r) {
    for (int i = kFibers - 1; i >= 0; --i) {
      const char c = static_cast<char>(r % 7 + 1);
      ASSERT_EQ(::write(pipes[i].out(), &c, 1), 1);
    }
  }
  ASSERT_TRUE(finished.wait());
  EXPECT_EQ(onFiber.load(), kFibers);
  // Rounds 0 to 19 send 1 to 7 twice (56) and then 1 to 6 (21), so each fiber should reach 77.
  int expected = 0;
  for (int r = 0; r < kRounds; ++r) expected += r % 7 + 1;
  for (int i = 0; i < kFibers; ++i) EXPECT_EQ(sums[i], expected) << i;
  EXPECT_NE(loopThread, std::this_thread::get_id());
  EXPECT_FALSE(platform::fiber::OnFiber());
}

TEST(FiberTest, WaitFdTimesOutOnAndOffAFiber) {
  Pipe quiet;
  const auto offStart = std::chrono::steady_clock::now();
  EXPECT_EQ(platform::fiber::WaitFd(quiet.in(), POLLIN, 30ms), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - offStart, 30ms);

  EventThreads threads(1);
  Pipe busy;
  std::promise<std::pair<short, std::chrono::nanoseconds>> timed;
  std::promise<short> ready;
  threads.spawn(0, [&] {
    const auto start = std::chrono::steady_clock::now();
    const short got = platform::fiber::WaitFd(quiet.in(), POLLIN, 50ms);
    timed.set_value({got, std::chrono::steady_clock::now() - start});
  });
  // A second fiber whose descriptor turns ready meanwhile is not held up by the first one's time-out.
  threads.spawn(0, [&] { ready.set_value(platform::fiber::WaitFd(busy.in(), POLLIN, 5000ms)); });
  ASSERT_EQ(::write(busy.out(), "x", 1), 1);
  auto readyFuture = ready.get_future();
  // 40 ms is shorter than the first fiber's 50 ms wait, so a result by then cannot have waited for
  // that time-out.
  ASSERT_EQ(readyFuture.wait_for(40ms), std::future_status::ready);
  EXPECT_EQ(readyFuture.get() & POLLIN, POLLIN);
  auto [got, took] = timed.get_future().get();
  EXPECT_EQ(got, 0);
  EXPECT_GE(took, 50ms);
}

TEST(FiberTest, ParkedFibersRunAgainWhenAnotherThreadUnparksThem) {
  EventThreads threads(2);
  constexpr int kFibers = 8;
  std::atomic<platform::fiber::Fiber*> handles[kFibers] = {};
  std::atomic<int> parked{0};
  std::atomic<int> resumed{0};
  Latch finished(kFibers);
  for (int i = 0; i < kFibers; ++i) {
    // The job number goes beyond the two threads; spawn has to accept that and place the job on
    // one of them.
    threads.spawn(static_cast<unsigned>(i), [&, i] {
      // Stored before parked is raised, so once the count reaches 8 every handle is set. The fiber
      // may not have parked yet by then: an Unpark that comes between its check of resumed and its
      // Park must not be lost.
      handles[i] = platform::fiber::Current();
      ++parked;
      while (resumed.load() <= i) platform::fiber::Park();  // may return early; rechecks
      finished.done();
    });
  }
  while (parked.load() < kFibers) std::this_thread::sleep_for(1ms);
  for (int i = 0; i < kFibers; ++i) {
    // Raised before Unpark so that the woken fiber finds its condition met: at 1, fiber 0 may go
    // on while fiber 1 still waits.
    ++resumed;
    platform::fiber::Unpark(handles[i]);
  }
  EXPECT_TRUE(finished.wait());
}

TEST(FiberTest, AWaitListWakesFibersAndThreadsInTurn) {
  // A pool of two tokens shared by fibers and plain threads: waiters never miss a release.
  std::mutex mu;
  platform::fiber::WaitList waiters;
  int tokens = 2;
  int maxHeld = 0;
  int held = 0;
  auto take = [&] {
    // As with a condition variable, the count is checked again after each wait, since another
    // waiter may have taken the token. The wait must release the lock meanwhile, or give() could
    // not return a token.
    std::unique_lock lock(mu);
    while (tokens == 0) waiters.wait(lock);
    --tokens;
    maxHeld = std::max(maxHeld, ++held);
  };
  auto give = [&] {
    std::lock_guard lock(mu);
    ++tokens;
    --held;
    waiters.notifyOne();
  };
  // Nothing is written to this pipe, so waiting on it is a 1 ms pause that lets other fibers run.
  Pipe never;
  EventThreads threads(2);
  constexpr int kFibers = 40;
  constexpr int kThreads = 4;
  Latch finished(kFibers + kThreads);
  for (int i = 0; i < kFibers; ++i) {
    threads.spawn(static_cast<unsigned>(i), [&] {
      take();
      (void)platform::fiber::WaitFd(never.in(), POLLIN, 1ms);  // holds the token across a switch
      give();
      finished.done();
    });
  }
  std::vector<std::thread> plain;
  for (int i = 0; i < kThreads; ++i) {
    plain.emplace_back([&] {
      take();
      std::this_thread::sleep_for(1ms);
      give();
      finished.done();
    });
  }
  EXPECT_TRUE(finished.wait());
  for (auto& t : plain) t.join();
  // A lost wake-up would keep the latch shut; a token count other than 2 would mean that takes and
  // gives did not pair up.
  EXPECT_EQ(tokens, 2);
  EXPECT_LE(maxHeld, 2);
}

// Recurses through frames of ~1 KiB; under the sanitizer each is much bigger.
int deep(int n) {
  // volatile keeps the array in use, and the sum after the call needs the frame to outlive it.
  // Each level adds n - n + 1 = 1, so deep(100) returns 100.
  volatile char frame[1024];
  frame[0] = static_cast<char>(n);
  if (n == 0) return frame[0];
  return deep(n - 1) + frame[0] - static_cast<char>(n) + 1;
}

TEST(FiberTest, AThrowingJobEndsOnlyItselfAndStacksAreReused) {
  EventThreads threads(1);
  Latch finished(200);
  std::atomic<int> sum{0};
  for (int i = 0; i < 200; ++i) {
    threads.spawn(0, [&, i] {
      if (i % 3 == 0) {
        // Counted before the throw, which leaves the job at once.
        finished.done();
        throw std::runtime_error("job failed");
      }
      sum += deep(100);  // ~100 KiB of stack, on stacks that earlier fibers used and left
      finished.done();
    });
  }
  ASSERT_TRUE(finished.wait());
  // Of 0 to 199, 67 numbers divide by 3 and throw; the other 133 add 100 each, 13300 in all.
  EXPECT_EQ(sum.load(), 100 * (200 - 67));
}

TEST(FiberTest, AThreadRunsAtMostItsLimitOfFibersAndStartsTheRestInTurn) {
  EventThreads threads(1, 2);
  constexpr int kJobs = 7;
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::vector<int> order;  // written on the one event thread only
  Latch finished(kJobs);
  for (int i = 0; i < kJobs; ++i) {
    threads.spawn(0, [&, i] {
      const int now = ++running;
      // Load and store need not be one atomic step, as all jobs run on the same thread and do not
      // wait in between.
      most = std::max(most.load(), now);
      order.push_back(i);
      (void)platform::fiber::WaitFd(-1, POLLIN, 10ms);  // a wait that lets the thread run others
      --running;
      finished.done();
    });
  }
  ASSERT_TRUE(finished.wait());
  EXPECT_EQ(most.load(), 2);
  // Five jobs have to wait for a free place, yet they must start in the order they were spawned.
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
}

TEST(FiberTest, StoppingLetsRunningFibersFinish) {
  Pipe pipe;
  std::atomic<bool> finished{false};
  {
    EventThreads threads(1);
    std::promise<void> started;
    threads.spawn(0, [&] {
      started.set_value();
      (void)platform::fiber::WaitFd(pipe.in(), POLLIN, 100ms);
      finished = true;
    });
    // Makes sure that the fiber is running, not just queued, when the scope ends and the
    // EventThreads destructor has to wait for it.
    started.get_future().wait();
  }
  EXPECT_TRUE(finished.load());
}

}  // namespace
