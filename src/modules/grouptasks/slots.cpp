#include "modules/grouptasks/slots.hpp"

#include <algorithm>
#include <exception>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "modules/logger/logger.hpp"

namespace grouptasks {
namespace {

void runJob(ScriptSlots::Job& job, ScriptSlots::Slot slot) {
  try {
    job(std::move(slot));
  } catch (const std::exception& e) {
    logger::Error("Step script job stopped: %s", e.what());
  } catch (...) {
    logger::Error("Step script job stopped: %s", "unknown exception");
  }
}

}  // namespace

ScriptSlots::Slot& ScriptSlots::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = other.owner_;
    other.owner_ = nullptr;
  }
  return *this;
}

void ScriptSlots::Slot::release() {
  ScriptSlots* owner = std::exchange(owner_, nullptr);
  if (owner != nullptr) owner->giveBack();
}

ScriptSlots::ScriptSlots(unsigned limit) : limit_(std::max(1u, limit)) {}

unsigned ScriptSlots::held() const {
  std::lock_guard lock(mu_);
  return held_;
}

std::size_t ScriptSlots::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

void ScriptSlots::submit(Job job) {
  {
    std::lock_guard lock(mu_);
    if (held_ >= limit_) {
      waiting_.push_back(std::move(job));
      return;
    }
    ++held_;
  }
  start(std::move(job));
}

void ScriptSlots::giveBack() {
  Job next;
  {
    std::lock_guard lock(mu_);
    if (waiting_.empty()) {
      --held_;
      return;
    }
    // The slot passes straight to the oldest waiting job: held_ stays.
    next = std::move(waiting_.front());
    waiting_.pop_front();
  }
  start(std::move(next));
}

// Starts a job whose slot is already counted in held_.
void ScriptSlots::start(Job job) {
  // Shared with the thread, so that the job is still here to run when no thread can be made.
  auto work = std::make_shared<Job>(std::move(job));
  try {
    std::thread([this, work] { runJob(*work, Slot(this)); }).detach();
  } catch (const std::system_error& e) {
    logger::Error("No thread for a step script job, running it here: %s", e.what());
    runJob(*work, Slot(this));
  }
}

}  // namespace grouptasks
