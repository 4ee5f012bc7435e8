#pragma once
// Stopping step scripts: the registry of scripts that run now, the stop of one script's process group
// (SIGTERM, SIGKILL kStopGrace later), and the rule by which a stopped step's Log gets its closing line.
// A stop is asked for with a reason (a cancel, the time limit, the server stopping); the step's run
// stores the outcome once its script has ended. Thread-safe.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "platform/process.hpp"

namespace grouptasks {

struct Runtime;

// How long a stopped script has between SIGTERM and SIGKILL.
inline constexpr std::chrono::seconds kStopGrace{5};

inline constexpr std::string_view kInterruptedLine = "[step interrupted: the server stopped]";

// The Log of a step that ends with `line`: the output so far, then `line` on a line of its own (a line
// feed goes before it unless `output` is empty or ends with one), nothing after it.
std::string AppendStepLine(std::string output, std::string_view line);

// "[step stopped: time limit of N s exceeded]", N the limit in its shortest decimal form ("1", "2.5").
std::string TimeLimitLine(double seconds);

// SIGTERM to the process group, then SIGKILL kStopGrace later unless `ended` is requested first (the
// script's run is over). Blocks the calling thread for that wait. Any thread.
void StopProcessGroup(platform::process::ProcessRunner& processes, base::Clock& clock, int processGroup,
                      std::stop_token ended);

// Why a script was stopped, and what its step (and task) store.
struct StopReason {
  std::uint8_t status = 0;  // GroupTasksStatusCanceled or GroupTasksStatusFailed
  std::string line;         // appended to the step's Log
};

// One step script of a group task, from just before it starts until its outcome is stored.
class RunningScript {
 public:
  // Called with the script's process group once it runs; a stop asked for before starts at once.
  void started(Runtime& rt, int processGroup);
  // The script's run has returned: a stop under way ends its wait.
  void ended();
  // The reason of the first stop asked for; nullopt when none was.
  std::optional<StopReason> reason() const;
  // The step's outcome is decided: returns the reason as reason() does, and later stops are refused.
  std::optional<StopReason> close();
  // Records `reason` unless one is recorded, and starts the stop of the process group (on a thread of
  // its own) once the group is known. False when the script is closed.
  bool stop(Runtime& rt, StopReason reason);

 private:
  mutable std::mutex mu_;
  std::optional<StopReason> reason_;  // guarded by mu_
  int processGroup_ = 0;              // guarded by mu_; 0 until started
  bool stopping_ = false;             // guarded by mu_: a stopper thread was started
  bool closed_ = false;               // guarded by mu_
  std::stop_source ended_;
};

// Registers the script a step of `groupTaskId` is about to run. After StopAllRuns has begun, the script
// comes back with the interrupted reason already set, so that it is not started. Pair with
// UnregisterScript once the step's outcome is stored.
std::shared_ptr<RunningScript> RegisterScript(Runtime& rt, const std::string& groupTaskId);
void UnregisterScript(const std::string& groupTaskId, const std::shared_ptr<RunningScript>& script);

// Asks the script that runs for `groupTaskId` to stop with `reason`. False when no script of that group
// task runs (or is about to), or its outcome is already decided. The first reason asked for wins.
bool RequestStop(Runtime& rt, const std::string& groupTaskId, StopReason reason);

// Lets scripts start again after StopAllRuns: for tests, which stop runs and go on in the same process.
void ResumeRunsAfterStop();

// True when a script of that group task is registered.
bool IsScriptRunning(const std::string& groupTaskId);

// Beside a task's running folder, "<running tasks folder><group task id>" + this suffix records the
// process group of its running script as "<group> <leader start time>", for the next start to kill
// when the server died without stopping it. Outside the folder itself, so the script never sees it.
inline constexpr std::string_view kProcessGroupSuffix = ".processgroup";

}  // namespace grouptasks
