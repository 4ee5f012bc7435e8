/*
 * Keeps a map from group task id to its registered script and carries stops to that script's
 * process group. A run registers its script, reports the group through started(), then calls
 * ended() and close(), and unregisters after storing the outcome; stop requests may come from
 * other threads at any point between. The map and the stopping flag share registryMu, each script
 * has its own mu_, and where both are held registryMu is taken first.
 */
#include "modules/grouptasks/runcontrol.hpp"

#include <charconv>
#include <condition_variable>
#include <csignal>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "modules/grouptasks/lifecycle.hpp"
#include "modules/grouptasks/runtime.hpp"
#include "modules/logger/logger.hpp"

namespace grouptasks {
namespace {

std::mutex registryMu;
std::condition_variable registryChanged;
std::map<std::string, std::shared_ptr<RunningScript>> scripts;  // guarded by registryMu
bool serverStopping = false;                                    // guarded by registryMu

StopReason interrupted() { return StopReason{GroupTasksStatusFailed, std::string(kInterruptedLine)}; }

}  // namespace

std::string AppendStepLine(std::string output, std::string_view line) {
  if (!output.empty() && output.back() != '\n') output.push_back('\n');
  output.append(line);
  return output;
}

std::string TimeLimitLine(double seconds) {
  char number[64];
  // Gives the shorter of fixed and exponent form: 2.5 stays "2.5", 100000 becomes "1e+05". Any
  // double fits in 64 characters.
  const auto written = std::to_chars(number, number + sizeof number, seconds);
  return "[step stopped: time limit of " + std::string(number, written.ptr) + " s exceeded]";
}

void StopProcessGroup(platform::process::ProcessRunner& processes, base::Clock& clock, int processGroup,
                      std::stop_token ended) {
  // A stopper thread may get going late; by then the group number could belong to other processes.
  if (ended.stop_requested()) return;
  processes.signalGroup(processGroup, SIGTERM);
  if (!clock.sleepFor(kStopGrace, ended)) return;  // the script ended within the grace time
  processes.signalGroup(processGroup, SIGKILL);
}

void RunningScript::started(Runtime& rt, int processGroup) {
  std::optional<StopReason> pending;
  {
    std::lock_guard lock(mu_);
    processGroup_ = processGroup;
    if (reason_) pending = reason_;
    // Left in place, the recorded reason would make stop() return early and no signal would be
    // sent.
    reason_.reset();  // stop() records it again and starts the stopper
  }
  if (pending) (void)stop(rt, std::move(*pending));
}

void RunningScript::ended() { ended_.request_stop(); }

std::optional<StopReason> RunningScript::reason() const {
  std::lock_guard lock(mu_);
  return reason_;
}

// Closing and reading under one lock means a stop either shows in the returned reason or is
// refused, never accepted and lost.
std::optional<StopReason> RunningScript::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  return reason_;
}

bool RunningScript::stop(Runtime& rt, StopReason reason) {
  int group = 0;
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    if (reason_) return true;  // the first reason stands
    reason_ = std::move(reason);
    // With no group yet the reason is only recorded; started() replays it.
    if (processGroup_ == 0 || stopping_) return true;
    stopping_ = true;
    group = processGroup_;
  }
  // The thread gets copies of the group and the token, not `this`, so it may outlive the
  // RunningScript.
  std::stop_token ended = ended_.get_token();
  try {
    std::thread([&rt, group, ended] { StopProcessGroup(rt.processes, rt.clock, group, ended); }).detach();
  } catch (const std::system_error& e) {
    // Without a thread the stop runs here: the caller waits out the grace time.
    logger::Error("Stopping process group %d on the calling thread: %s", group, e.what());
    StopProcessGroup(rt.processes, rt.clock, group, ended);
  }
  return true;
}

std::shared_ptr<RunningScript> RegisterScript(Runtime& rt, const std::string& groupTaskId) {
  auto script = std::make_shared<RunningScript>();
  // The flag check and the insertion share one lock, so a new script either sees serverStopping or
  // is in the list StopAllRuns copies.
  std::lock_guard lock(registryMu);
  if (serverStopping) (void)script->stop(rt, interrupted());  // not started yet: only recorded
  scripts[groupTaskId] = script;
  return script;
}

void UnregisterScript(const std::string& groupTaskId, const std::shared_ptr<RunningScript>& script) {
  std::lock_guard lock(registryMu);
  auto it = scripts.find(groupTaskId);
  // Comparing pointers keeps a late call from removing a newer script registered under the same
  // id.
  if (it != scripts.end() && it->second == script) scripts.erase(it);
  registryChanged.notify_all();
}

bool RequestStop(Runtime& rt, const std::string& groupTaskId, StopReason reason) {
  std::shared_ptr<RunningScript> script;
  {
    std::lock_guard lock(registryMu);
    auto it = scripts.find(groupTaskId);
    if (it == scripts.end()) return false;
    script = it->second;
  }
  // Called without registryMu, since stop() can block for the whole grace time when no thread can
  // be made.
  return script->stop(rt, std::move(reason));
}

bool IsScriptRunning(const std::string& groupTaskId) {
  std::lock_guard lock(registryMu);
  return scripts.contains(groupTaskId);
}

void ResumeRunsAfterStop() {
  std::lock_guard lock(registryMu);
  serverStopping = false;
}

void StopAllRuns(Runtime& rt) {
  std::vector<std::pair<std::string, std::shared_ptr<RunningScript>>> running;
  {
    std::lock_guard lock(registryMu);
    serverStopping = true;
    running.assign(scripts.begin(), scripts.end());
  }
  for (auto& [id, script] : running) (void)script->stop(rt, interrupted());
  // Each run stores its step and task once its script has ended: the grace time and the writes (SIGKILL
  // to the whole group closes the pipe, so no drain time is added unless a child left the group).
  std::unique_lock lock(registryMu);
  // One limit of 6 s covers all the scripts together, not each in turn.
  const bool stored = registryChanged.wait_for(lock, kStopGrace + std::chrono::seconds(1), [&] {
    for (const auto& [id, script] : running) {
      auto it = scripts.find(id);
      if (it != scripts.end() && it->second == script) return false;
    }
    return true;
  });
  if (!stored) logger::Error("Stopped step runs: not every step was stored in time");
}

}  // namespace grouptasks
