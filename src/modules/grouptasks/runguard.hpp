#pragma once
// One step run per group task at a time. A run claims its group task id before it changes anything
// and keeps the claim until its last step ends; a second claim of the same id fails. Any thread.
#include <string>

#include "modules/grouptasks/lifecycle.hpp"

namespace grouptasks {

class RunClaim {
 public:
  explicit RunClaim(std::string groupTaskId);
  RunClaim(RunClaim&& other) noexcept;
  RunClaim& operator=(RunClaim&&) = delete;
  RunClaim(const RunClaim&) = delete;
  ~RunClaim();
  bool held() const { return held_; }

 private:
  std::string id_;
  bool held_ = false;
};

// True while a run of that group task holds its claim.
bool IsGroupTaskRunUnderWay(const std::string& groupTaskId);

// Runs the steps of `args` as StartRunGroupTask does, the run owning `claim` (which must be held) until
// it ends.
void StartClaimedRun(Runtime& rt, RunClaim claim, RunGroupTaskArgs args);

}  // namespace grouptasks
