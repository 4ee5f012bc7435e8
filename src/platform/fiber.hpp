#pragma once
// Fibers: stackful coroutines that run on a small set of event threads, so that code written as plain
// calls (a handler and its database statements) waits for a socket without a sleeping thread. A fiber
// stays on the event thread that started it for its whole life (thread-locals and errno stay valid),
// and gives the thread back only inside WaitFd, Park or a WaitList. A fiber must never block its
// thread otherwise: the other fibers of that thread would wait with it.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace platform::fiber {

class Fiber;

// True when the calling code runs on a fiber.
bool OnFiber();

// Waits until `fd` has one of the poll(2) `events` (POLLIN, POLLOUT, POLLPRI) or `timeout` passes
// (negative: no limit). On a fiber the fiber parks and its thread runs others meanwhile; elsewhere this
// is a plain poll. Returns the poll revents (POLLERR/POLLHUP included), 0 when the time ran out.
short WaitFd(int fd, short events, std::chrono::milliseconds timeout);

// The running fiber, for Unpark; nullptr off a fiber. Valid until the fiber's job returns.
Fiber* Current();
// Parks the running fiber until Unpark(Current()) is called from any thread. An Unpark that comes
// first is kept, so this then returns at once; a spurious return is possible, callers recheck.
// Must be called on a fiber.
void Park();
// Makes a parked fiber run again on its own thread; any thread, the fiber's own included.
void Unpark(Fiber* fiber);

// A queue of waiters for a condition guarded by the caller's mutex, for fibers and threads alike:
// a fiber parks, a thread sleeps. notifyOne wakes the longest waiting one.
class WaitList {
 public:
  // `lock` holds the guarding mutex; released while waiting, held again on return. Returns after a
  // notify (no spurious wake-ups); the caller rechecks its condition, which may have been taken.
  void wait(std::unique_lock<std::mutex>& lock);
  // Called with the guarding mutex held.
  void notifyOne();
  void notifyAll();

 private:
  struct Waiter;
  Waiter* head_ = nullptr;  // guarded by the caller's mutex; oldest first
  Waiter* tail_ = nullptr;
};

// The event threads. Each runs its fibers and one poll over the descriptors they wait on, plus an
// eventfd for jobs and wake-ups from other threads.
class EventThreads {
 public:
  // Starts `count` threads (at least one). With `maxFibersPerThread`, a thread runs at most that many
  // fibers at once and starts the jobs past it, in turn, as its fibers end (0: no limit).
  explicit EventThreads(unsigned count, std::size_t maxFibersPerThread = 0);
  // Stops taking jobs, lets the fibers that run finish, then joins the threads.
  ~EventThreads();
  EventThreads(const EventThreads&) = delete;
  EventThreads& operator=(const EventThreads&) = delete;

  unsigned size() const;
  // Runs `job` on a new fiber of thread `index % size()`. Any thread. An exception from the job ends
  // only its own fiber. Jobs spawned after the destructor started are dropped unrun.
  void spawn(unsigned index, std::function<void()> job);
  // The same on the next thread in turn.
  void spawn(std::function<void()> job);

  struct Loop;

 private:
  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<unsigned> next_{0};
};

}  // namespace platform::fiber
