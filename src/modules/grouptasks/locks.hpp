#pragma once
// Step locks and live step inputs: in-memory lists of who is editing a waiting step and what has been
// typed so far. Each operation takes its list's reader-writer lock for its own duration only and never
// sends a message while holding it. Any thread.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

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

// lockedGroupTaskSteps (lgtMu).
// Renews the lock of the same group task and user (LockedAt = the given lock's, RememberId replaced;
// Step and Category kept), or appends the lock.
void AddLockedGroupTaskStep(const LockedGroupTaskSteps& lock);
// Removes the lock of that group task and user if it is still expired at `now`; true if removed.
bool RemoveLockedGroupTaskStep(const LockedGroupTaskSteps& lock, structs::TimePoint now);
std::vector<LockedGroupTaskSteps> GetLockedGroupTaskSteps();
// Expired: more than GroupTaskLockedTime seconds between LockedAt and now.
bool IsLockExpired(const LockedGroupTaskSteps& lock, structs::TimePoint now);

// groupTaskStepsInputs (gtsi).
// Replaces the value of the same (group task, step, parameter), or appends the input.
void AddGroupTaskStepsInput(GroupTaskStepsInput input);
std::vector<GroupTaskStepsInput> GetGroupTaskStepsInputs();
// The values of that step in list order as compact JSON text of [{"parameterName":…,"value":…}, …];
// an empty string when the step has none.
std::string GetGroupTaskStepsInputsValue(const std::vector<GroupTaskStepsInput>& inputs,
                                         const std::string& groupTaskId, std::uint8_t step);

// One pass of the unlock ticker at `now`: removes each expired lock and sends message 17 for it once.
void UnlockExpiredGroupTaskSteps(socketclients::Outbox& outbox, structs::TimePoint now);
// Starts the once-a-second unlock ticker on a thread of its own (for the life of the process, so
// `outbox` must live as long).
void StartUnlockLockedGroupTaskStepsTicker(socketclients::Outbox& outbox);

// For tests: empties both lists.
void ResetLocksForTests();

}  // namespace grouptasks
