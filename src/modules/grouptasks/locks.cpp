/*
 * Keeps two in-memory lists, the locks users hold on group tasks and the values typed into steps,
 * each behind its own reader-writer mutex. A background thread wakes about once a second, works
 * from a copy of the lock list, removes what has expired and broadcasts an unlock message on the
 * category's topic. The removal tests the live entry again, so a renewal that lands between copy
 * and removal wins. Releasing a whole group task clears both lists and sends the same message for
 * each lock.
 */
#include "modules/grouptasks/locks.hpp"

#include <chrono>

#include "base/protocol.hpp"
#include "modules/logger/logger.hpp"
#include "modules/utils/constants.hpp"
#include "modules/utils/utils.hpp"

namespace grouptasks {
namespace {

// Step and Category take no part in the match, so one user has at most one entry per group task,
// while different users can each have one on the same task.
bool sameHolder(const LockedGroupTaskSteps& a, const LockedGroupTaskSteps& b) {
  return a.GroupTaskId == b.GroupTaskId && a.LockedByUserId == b.LockedByUserId;
}

}  // namespace

bool IsLockExpired(const LockedGroupTaskSteps& lock, structs::TimePoint now) {
  // A lock whose age equals the limit exactly still holds; it expires only once it is older.
  return now - lock.LockedAt > std::chrono::seconds(utils::GroupTaskLockedTime);
}

std::string GetGroupTaskStepsInputsValue(const std::vector<GroupTaskStepsInput>& inputs,
                                         const std::string& groupTaskId, std::uint8_t step) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& in : inputs) {
    if (in.GroupTaskId != groupTaskId || in.Step != step) continue;
    nlohmann::ordered_json entry;
    entry["parameterName"] = in.ParameterName;
    entry["value"] = in.Value;
    list.push_back(std::move(entry));
  }
  if (list.empty()) return "";
  return utils::MarshalJson(list);
}

StepLocks::StepLocks(base::Clock& clock, socketclients::Outbox& outbox) : clock_(clock), outbox_(outbox) {}

StepLocks::~StepLocks() { StopTicker(); }

void StepLocks::AddLockedGroupTaskStep(const LockedGroupTaskSteps& lock) {
  // Search and append share one exclusive section; otherwise two simultaneous calls for the same
  // holder could both miss and append twice.
  std::unique_lock guard(lgtMu_);
  for (auto& held : lockedGroupTaskSteps_) {
    if (sameHolder(held, lock)) {
      held.LockedAt = lock.LockedAt;
      held.RememberId = lock.RememberId;
      return;
    }
  }
  lockedGroupTaskSteps_.push_back(lock);
}

// Also false when the entry is already gone, so of two callers holding the same copy only one gets
// true and announces the unlock.
bool StepLocks::RemoveLockedGroupTaskStep(const LockedGroupTaskSteps& lock, structs::TimePoint now) {
  std::unique_lock guard(lgtMu_);
  for (auto it = lockedGroupTaskSteps_.begin(); it != lockedGroupTaskSteps_.end(); ++it) {
    if (!sameHolder(*it, lock)) continue;
    // Renewed since the caller's copy was taken: the user is still typing, keep it.
    if (!IsLockExpired(*it, now)) return false;
    lockedGroupTaskSteps_.erase(it);
    return true;
  }
  return false;
}

std::vector<LockedGroupTaskSteps> StepLocks::GetLockedGroupTaskSteps() const {
  std::shared_lock guard(lgtMu_);
  return lockedGroupTaskSteps_;
}

void StepLocks::AddGroupTaskStepsInput(GroupTaskStepsInput input) {
  std::unique_lock guard(gtsiMu_);
  for (auto& held : groupTaskStepsInputs_) {
    if (held.GroupTaskId == input.GroupTaskId && held.Step == input.Step && held.ParameterName == input.ParameterName) {
      held.Value = std::move(input.Value);
      return;
    }
  }
  groupTaskStepsInputs_.push_back(std::move(input));
}

std::vector<GroupTaskStepsInput> StepLocks::GetGroupTaskStepsInputs() const {
  std::shared_lock guard(gtsiMu_);
  return groupTaskStepsInputs_;
}

void StepLocks::UnlockExpiredGroupTaskSteps(structs::TimePoint now) {
  for (const auto& lock : GetLockedGroupTaskSteps()) {
    if (!IsLockExpired(lock, now)) continue;
    if (!RemoveLockedGroupTaskStep(lock, now)) continue;
    nlohmann::ordered_json body;
    body["GroupTaskId"] = lock.GroupTaskId;
    body["Step"] = lock.Step;
    body["RememberId"] = lock.RememberId;
    outbox_.BroadcastMessageToTopic("/group-tasks/" + lock.Category, utils::SentCmdTaskUnlocked, body);
  }
}

void StepLocks::ReleaseGroupTask(const std::string& groupTaskId) {
  std::vector<LockedGroupTaskSteps> released;
  {
    std::unique_lock guard(lgtMu_);
    // The predicate runs once per element, so each removed lock is recorded once for the messages
    // sent after the mutex is free.
    std::erase_if(lockedGroupTaskSteps_, [&](const LockedGroupTaskSteps& lock) {
      if (lock.GroupTaskId != groupTaskId) return false;
      released.push_back(lock);
      return true;
    });
  }
  {
    std::unique_lock guard(gtsiMu_);
    std::erase_if(groupTaskStepsInputs_, [&](const GroupTaskStepsInput& input) { return input.GroupTaskId == groupTaskId; });
  }
  for (const auto& lock : released) {
    nlohmann::ordered_json body;
    body["GroupTaskId"] = lock.GroupTaskId;
    body["Step"] = lock.Step;
    body["RememberId"] = lock.RememberId;
    outbox_.BroadcastMessageToTopic("/group-tasks/" + lock.Category, utils::SentCmdTaskUnlocked, body);
  }
}

void StepLocks::StartUnlockLockedGroupTaskStepsTicker() {
  std::lock_guard guard(tickerMu_);
  // The thread stays joinable until StopTicker moves it out, after which the ticker can be started
  // again.
  if (ticker_.joinable()) return;
  ticker_ = std::jthread([this](std::stop_token stop) { tick(stop); });
}

void StepLocks::StopTicker() {
  std::jthread ending;
  {
    std::lock_guard guard(tickerMu_);
    ending = std::move(ticker_);
  }
  // Destroying the moved-out thread requests the stop and joins it, outside tickerMu_.
}

void StepLocks::tick(std::stop_token stop) {
  using namespace std::chrono;
  // A steady one-second period: each tick is scheduled from the previous one, not from when the
  // previous pass ended, so a slow pass does not stretch the lifetime of later locks. When the clock
  // is set (the next tick more than a second away or behind), the schedule starts anew from now.
  auto next = clock_.now();
  while (!stop.stop_requested()) {
    next += seconds(1);
    const auto now = clock_.now();
    auto wait = next - now;
    // After a pass of 0.3 s the wait is 0.7 s. After one of 1.5 s it is -0.5 s, so the next pass
    // runs at once and the schedule catches up. After one of 3 s it is -2 s, and the schedule
    // restarts one second from now.
    if (wait > seconds(1) || wait < -seconds(1)) {
      next = now + seconds(1);
      wait = seconds(1);
    }
    // Rounded up to whole milliseconds so that the sleep is not shorter than the wait: 0.4 ms
    // becomes 1 ms, not 0.
    if (wait > wait.zero() && !clock_.sleepFor(ceil<milliseconds>(wait), stop)) return;
    // An exception leaving the thread function would terminate the process; caught here, it costs
    // one pass and the ticker goes on.
    try {
      UnlockExpiredGroupTaskSteps(clock_.now());
    } catch (const std::exception& e) {
      logger::Error("Unlock ticker failed: %s", e.what());
    }
  }
}

}  // namespace grouptasks
