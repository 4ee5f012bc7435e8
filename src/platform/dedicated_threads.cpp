/*
 * Each caller queues a pointer to a job on its own stack, then sleeps until a serving thread has
 * run it and set its flag.
 */
#include "platform/dedicated_threads.hpp"

#include <algorithm>
#include <thread>

namespace platform {

DedicatedThreads::DedicatedThreads(unsigned count, std::function<void()> setup) {
  for (unsigned i = 0; i < std::max(1u, count); ++i) std::thread([this, setup] { serve(setup); }).detach();
}

void DedicatedThreads::run(const std::function<void()>& work) {
  Job job{&work};
  std::unique_lock lock(mu_);
  jobs_.push_back(&job);
  ready_.notify_one();
  done_.wait(lock, [&] { return job.done; });
}

void DedicatedThreads::serve(const std::function<void()>& setup) {
  if (setup) setup();
  std::unique_lock lock(mu_);
  for (;;) {
    ready_.wait(lock, [&] { return !jobs_.empty(); });
    Job* job = jobs_.front();
    jobs_.pop_front();
    // Other threads can queue and take jobs while this one runs.
    lock.unlock();
    (*job->work)();
    lock.lock();
    job->done = true;
    // All callers share done_, so waking just one could pick a caller whose job is unfinished.
    done_.notify_all();
  }
}

}  // namespace platform
