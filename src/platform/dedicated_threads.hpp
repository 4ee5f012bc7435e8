#pragma once
// A fixed set of threads that only run jobs handed to them, for work that must run on threads of its
// own (a priority of their own, a forking thread that outlives its children).
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace platform {

class DedicatedThreads {
 public:
  // Starts `count` (at least one) detached threads; each runs `setup` once, then takes jobs in order of
  // arrival. The threads run for the rest of the process, so the object must never be destroyed.
  DedicatedThreads(unsigned count, std::function<void()> setup);
  DedicatedThreads(const DedicatedThreads&) = delete;
  DedicatedThreads& operator=(const DedicatedThreads&) = delete;

  // Runs `job` on one of the threads and returns when it has ended. Any thread.
  void run(const std::function<void()>& job);

 private:
  struct Job {
    const std::function<void()>* work;
    bool done = false;  // guarded by mu_
  };

  void serve(const std::function<void()>& setup);

  std::mutex mu_;
  std::condition_variable ready_;
  std::condition_variable done_;
  std::deque<Job*> jobs_;  // guarded by mu_
};

}  // namespace platform
