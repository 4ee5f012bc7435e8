#pragma once
// Runs jobs on threads of its own, at most a fixed number at once, in the order they were submitted. A
// job that has not started when its wait ends is never run: its `rejected` callback runs instead, at that
// moment, on the limiter's timer thread. Nobody who submits a job waits for a slot, so a slow outside
// service occupies only the limiter's threads.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/clock.hpp"

namespace requestclient {

class CallLimiter {
 public:
  using Job = std::function<void()>;

  // Starts `slots` worker threads (at least one) and the timer thread. A job may wait `wait` for a
  // slot, measured on `clock`, which must outlive the limiter.
  CallLimiter(std::size_t slots, std::chrono::milliseconds wait, base::Clock& clock);
  // stop().
  ~CallLimiter();
  CallLimiter(const CallLimiter&) = delete;
  CallLimiter& operator=(const CallLimiter&) = delete;

  // Queues a job. Exactly one of `run` and `rejected` is called, once: `run` on a worker thread when a
  // slot frees in time, else `rejected` on the timer thread when the wait ends (or on the thread that
  // calls stop(); after stop(), at once on the calling thread). An exception from either is logged and
  // ends only that call. Any thread.
  void submit(Job run, Job rejected);

  // Rejects every queued job, lets the running ones finish and joins the threads. Later calls do
  // nothing. Not from a job.
  void stop();

  std::size_t slots() const { return slots_; }
  // Jobs queued and not started, and jobs running (tests, metrics).
  std::size_t waiting() const;
  std::size_t running() const;

 private:
  struct Entry {
    Job run;
    Job rejected;
    structs::TimePoint deadline;
  };

  void work(std::stop_token stop);
  void expire(std::stop_token stop);

  base::Clock& clock_;
  const std::size_t slots_;
  const std::chrono::milliseconds wait_;
  mutable std::mutex mutex_;
  std::condition_variable_any queued_;  // a job was queued; workers and the timer wait on it
  std::deque<Entry> queue_;             // guarded by mutex_; deadlines in order, the earliest first
  std::size_t running_ = 0;             // guarded by mutex_
  bool stopped_ = false;                // guarded by mutex_
  // Declared last: the threads end before the state they use is destroyed.
  std::vector<std::jthread> workers_;
  std::jthread timer_;
};

}  // namespace requestclient
