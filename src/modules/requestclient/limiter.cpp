#include "modules/requestclient/limiter.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "modules/logger/logger.hpp"

namespace requestclient {
namespace {

void call(const CallLimiter::Job& job) {
  if (!job) return;
  try {
    job();
  } catch (const std::exception& e) {
    logger::Error("Inventory request job failed: %s", e.what());
  } catch (...) {
    logger::Error("Inventory request job failed: %s", "unknown exception");
  }
}

}  // namespace

CallLimiter::CallLimiter(std::size_t slots, std::chrono::milliseconds wait, base::Clock& clock)
    : clock_(clock), slots_(std::max<std::size_t>(1, slots)), wait_(wait) {
  workers_.reserve(slots_);
  for (std::size_t i = 0; i < slots_; ++i) workers_.emplace_back([this](std::stop_token stop) { work(stop); });
  timer_ = std::jthread([this](std::stop_token stop) { expire(stop); });
}

CallLimiter::~CallLimiter() { stop(); }

void CallLimiter::submit(Job run, Job rejected) {
  {
    std::lock_guard lock(mutex_);
    if (!stopped_) {
      queue_.push_back(Entry{std::move(run), std::move(rejected), clock_.now() + wait_});
      queued_.notify_all();
      return;
    }
  }
  call(rejected);
}

void CallLimiter::stop() {
  std::deque<Entry> left;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    left.swap(queue_);
  }
  for (const Entry& e : left) call(e.rejected);
  for (auto& w : workers_) w.request_stop();
  timer_.request_stop();
  for (auto& w : workers_) w.join();
  timer_.join();
}

std::size_t CallLimiter::waiting() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

std::size_t CallLimiter::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

void CallLimiter::work(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  for (;;) {
    queued_.wait(lock, stop, [this] { return !queue_.empty(); });
    if (stop.stop_requested()) return;
    Entry entry = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    call(entry.run);
    // What the job captured (an answer still to be sent, say) is released before the slot is free.
    entry = Entry{};
    lock.lock();
    --running_;
  }
}

// Every job waits the same time, so the queue's front always has the earliest deadline; jobs queued
// while the timer sleeps only end later.
void CallLimiter::expire(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    if (queue_.empty()) {
      queued_.wait(lock, stop, [this] { return !queue_.empty(); });
      continue;
    }
    const structs::TimePoint now = clock_.now();
    // Taken whole, so that what the jobs captured is also released outside the lock.
    std::vector<Entry> due;
    while (!queue_.empty() && queue_.front().deadline <= now) {
      due.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    if (!due.empty()) {
      lock.unlock();
      for (const Entry& e : due) call(e.rejected);
      due.clear();
      lock.lock();
      continue;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(queue_.front().deadline - now);
    lock.unlock();
    // Woken early only by stop; a job that starts meanwhile is simply no longer in the queue.
    (void)clock_.sleepFor(left, stop);
    lock.lock();
  }
}

}  // namespace requestclient
