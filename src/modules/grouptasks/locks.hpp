#pragma once
// Step locks and live step inputs: who is editing a waiting step and what has been typed so far, and
// the once-a-second ticker that releases locks nobody renewed. main owns the one StepLocks; tests build
// their own with a fake clock and outbox.
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/time.hpp"
#include "socketclients/outbox.hpp"

namespace grouptasks {

struct LockedGroupTaskSteps {
  std::string LockedByUserId;
  std::string GroupTaskId;
  std::uint8_t Step = 0;
  structs::TimePoint LockedAt = structs::ZeroTime();
  std::string RememberId;
  std::string Category;
};

struct GroupTaskStepsInput {
  std::string GroupTaskId;
  std::uint8_t Step = 0;
  std::string ParameterName;
  nlohmann::json Value;  // any JSON value as the client sent it
};

// Expired: more than GroupTaskLockedTime seconds between LockedAt and now.
bool IsLockExpired(const LockedGroupTaskSteps& lock, structs::TimePoint now);

// The values of that step in list order as compact JSON text of [{"parameterName":…,"value":…}, …];
// an empty string when the step has none.
std::string GetGroupTaskStepsInputsValue(const std::vector<GroupTaskStepsInput>& inputs,
                                         const std::string& groupTaskId, std::uint8_t step);

// Each operation takes its list's reader-writer lock for its own duration only and never sends a
// message while holding it. Thread-safe.
class StepLocks {
 public:
  // The ticker reads the time from `clock`, waits through it and sends SentCmdTaskUnlocked through `outbox`;
  // both must outlive this object.
  StepLocks(base::Clock& clock, socketclients::Outbox& outbox);
  // Stops the ticker and waits for its thread to end.
  ~StepLocks();
  StepLocks(const StepLocks&) = delete;
  StepLocks& operator=(const StepLocks&) = delete;

  // Renews the lock of the same group task and user (LockedAt = the given lock's, RememberId replaced;
  // Step and Category kept), or appends the lock.
  void AddLockedGroupTaskStep(const LockedGroupTaskSteps& lock);
  // Removes the lock of that group task and user if it is still expired at `now`; true if removed.
  bool RemoveLockedGroupTaskStep(const LockedGroupTaskSteps& lock, structs::TimePoint now);
  std::vector<LockedGroupTaskSteps> GetLockedGroupTaskSteps() const;

  // Replaces the value of the same (group task, step, parameter), or appends the input.
  void AddGroupTaskStepsInput(GroupTaskStepsInput input);
  std::vector<GroupTaskStepsInput> GetGroupTaskStepsInputs() const;

  // One pass of the unlock ticker at `now`: removes each expired lock and sends SentCmdTaskUnlocked to the
  // lock's category topic for it once.
  void UnlockExpiredGroupTaskSteps(structs::TimePoint now);

  // Removes every lock and live input of that group task (a task that ended), sending SentCmdTaskUnlocked
  // for each removed lock as when it expires.
  void ReleaseGroupTask(const std::string& groupTaskId);

  // Starts the unlock ticker on a thread this object owns: one pass at the clock's time every second
  // until StopTicker or destruction. A second call while it runs does nothing.
  void StartUnlockLockedGroupTaskStepsTicker();
  // Ends the ticker's wait at once and joins its thread; the lists stay as they are.
  void StopTicker();

 private:
  void tick(std::stop_token stop);

  base::Clock& clock_;
  socketclients::Outbox& outbox_;

  mutable std::shared_mutex lgtMu_;
  std::vector<LockedGroupTaskSteps> lockedGroupTaskSteps_;  // guarded by lgtMu_

  mutable std::shared_mutex gtsiMu_;
  std::vector<GroupTaskStepsInput> groupTaskStepsInputs_;  // guarded by gtsiMu_

  std::mutex tickerMu_;
  std::jthread ticker_;  // guarded by tickerMu_
};

}  // namespace grouptasks
