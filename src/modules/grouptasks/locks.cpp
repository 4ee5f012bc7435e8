#include "modules/grouptasks/locks.hpp"

#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "modules/logger/logger.hpp"
#include "modules/utils/constants.hpp"
#include "base/protocol.hpp"
#include "modules/utils/utils.hpp"

namespace grouptasks {
namespace {

std::shared_mutex lgtMu;
std::vector<LockedGroupTaskSteps> lockedGroupTaskSteps;  // guarded by lgtMu

std::shared_mutex gtsi;
std::vector<GroupTaskStepsInput> groupTaskStepsInputs;  // guarded by gtsi

bool sameHolder(const LockedGroupTaskSteps& a, const LockedGroupTaskSteps& b) {
  return a.GroupTaskId == b.GroupTaskId && a.LockedByUserId == b.LockedByUserId;
}

}  // namespace

void AddLockedGroupTaskStep(const LockedGroupTaskSteps& lock) {
  std::unique_lock guard(lgtMu);
  for (auto& held : lockedGroupTaskSteps) {
    if (sameHolder(held, lock)) {
      held.LockedAt = lock.LockedAt;
      held.RememberId = lock.RememberId;
      return;
    }
  }
  lockedGroupTaskSteps.push_back(lock);
}

bool IsLockExpired(const LockedGroupTaskSteps& lock, structs::TimePoint now) {
  return now - lock.LockedAt > std::chrono::seconds(utils::GroupTaskLockedTime);
}

bool RemoveLockedGroupTaskStep(const LockedGroupTaskSteps& lock, structs::TimePoint now) {
  std::unique_lock guard(lgtMu);
  for (auto it = lockedGroupTaskSteps.begin(); it != lockedGroupTaskSteps.end(); ++it) {
    if (!sameHolder(*it, lock)) continue;
    // Renewed since the caller's copy was taken: the user is still typing, keep it.
    if (!IsLockExpired(*it, now)) return false;
    lockedGroupTaskSteps.erase(it);
    return true;
  }
  return false;
}

std::vector<LockedGroupTaskSteps> GetLockedGroupTaskSteps() {
  std::shared_lock guard(lgtMu);
  return lockedGroupTaskSteps;
}

void AddGroupTaskStepsInput(GroupTaskStepsInput input) {
  std::unique_lock guard(gtsi);
  for (auto& held : groupTaskStepsInputs) {
    if (held.GroupTaskId == input.GroupTaskId && held.Step == input.Step && held.ParameterName == input.ParameterName) {
      held.Value = std::move(input.Value);
      return;
    }
  }
  groupTaskStepsInputs.push_back(std::move(input));
}

std::vector<GroupTaskStepsInput> GetGroupTaskStepsInputs() {
  std::shared_lock guard(gtsi);
  return groupTaskStepsInputs;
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

void UnlockExpiredGroupTaskSteps(socketclients::Outbox& outbox, structs::TimePoint now) {
  for (const auto& lock : GetLockedGroupTaskSteps()) {
    if (!IsLockExpired(lock, now)) continue;
    if (!RemoveLockedGroupTaskStep(lock, now)) continue;
    nlohmann::ordered_json body;
    body["GroupTaskId"] = lock.GroupTaskId;
    body["Step"] = lock.Step;
    body["RememberId"] = lock.RememberId;
    outbox.BroadcastMessageToTopic("/group-tasks/" + lock.Category, utils::SentCmdTaskUnlocked, body);
  }
}

void StartUnlockLockedGroupTaskStepsTicker(socketclients::Outbox& outbox) {
  std::thread([&outbox] {
    // A steady one-second period: each tick is scheduled from the previous one, not from when the
    // previous pass ended, so a slow pass does not stretch the lifetime of later locks.
    auto next = std::chrono::steady_clock::now();
    for (;;) {
      next += std::chrono::seconds(1);
      std::this_thread::sleep_until(next);
      try {
        UnlockExpiredGroupTaskSteps(outbox, structs::Now());
      } catch (const std::exception& e) {
        logger::Error("Unlock ticker failed: %s", e.what());
      }
    }
  }).detach();
}

void ResetLocksForTests() {
  {
    std::unique_lock guard(lgtMu);
    lockedGroupTaskSteps.clear();
  }
  std::unique_lock guard(gtsi);
  groupTaskStepsInputs.clear();
}

}  // namespace grouptasks
