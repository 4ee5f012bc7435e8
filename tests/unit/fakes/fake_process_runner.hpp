#pragma once
// A ProcessRunner that starts nothing: it records every call (program, arguments, working folder,
// niceness) and answers with the outcome the test chose, its output handed to the call's sink. An
// outcome may carry an effect that runs before the answer, for example writing the files a step script
// would leave in its working folder, or waiting until the test lets the "process" end. It counts the
// calls under way, and the most at once. Each call reports a process group of its own (1000, 1001, ...)
// through Command::onStart; signals sent to groups are recorded and handed to the onSignal hook, which
// may end the "process". Thread-safe.
#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace fakes {

class FakeProcessRunner final : public platform::process::ProcessRunner {
 public:
  struct Call {
    std::string program;
    std::vector<std::string> args;
    std::string workingFolder;
    int niceness = 0;
  };
  struct Outcome {
    std::string output;
    int exitCode = 0;
    bool signaled = false;
    std::optional<base::Error> notStarted;  // set: the program "could not be started"
    std::function<void(const Call&)> effect;  // runs before the answer
  };
  struct Signal {
    int processGroup;
    int signal;
  };
  // Picks the outcome of a call; the default answers every call with exit status 0 and no output.
  using Responder = std::function<Outcome(const Call&)>;

  void respondWith(Responder responder) {
    std::lock_guard lock(mutex_);
    responder_ = std::move(responder);
  }

  base::Result<platform::process::Exit> run(const platform::process::Command& command,
                                            platform::process::OutputSink& output) override {
    Call call{command.program, command.args, command.workingFolder, command.niceness};
    Responder responder;
    int group;
    {
      std::lock_guard lock(mutex_);
      group = kFirstGroup + static_cast<int>(calls_.size());
      calls_.push_back(call);
      responder = responder_;
      peak_ = std::max(peak_, ++running_);
    }
    struct Ended {  // counts the call as over on every way out, an exception from the effect included
      FakeProcessRunner& runner;
      ~Ended() {
        std::lock_guard lock(runner.mutex_);
        --runner.running_;
      }
    } ended{*this};
    Outcome outcome = responder ? responder(call) : Outcome{};
    if (!outcome.notStarted && command.onStart) command.onStart(group);
    if (outcome.effect) outcome.effect(call);
    if (outcome.notStarted) return base::Fail(*outcome.notStarted);
    if (!outcome.output.empty()) output.write(outcome.output);
    return platform::process::Exit{outcome.exitCode, outcome.signaled, {}};
  }

  void signalGroup(int processGroup, int signal) override {
    std::function<void(const Signal&)> hook;
    {
      std::lock_guard lock(mutex_);
      signals_.push_back({processGroup, signal});
      hook = onSignal_;
    }
    if (hook) hook({processGroup, signal});
  }
  void onSignal(std::function<void(const Signal&)> hook) {
    std::lock_guard lock(mutex_);
    onSignal_ = std::move(hook);
  }
  std::vector<Signal> signals() const {
    std::lock_guard lock(mutex_);
    return signals_;
  }
  static constexpr int kFirstGroup = 1000;

  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Calls under way now, and the most that were under way at the same time.
  int running() const {
    std::lock_guard lock(mutex_);
    return running_;
  }
  int peak() const {
    std::lock_guard lock(mutex_);
    return peak_;
  }

 private:
  mutable std::mutex mutex_;
  Responder responder_;      // guarded by mutex_
  std::vector<Call> calls_;  // guarded by mutex_
  std::vector<Signal> signals_;  // guarded by mutex_
  std::function<void(const Signal&)> onSignal_;  // guarded by mutex_
  int running_ = 0;          // guarded by mutex_
  int peak_ = 0;             // guarded by mutex_
};

}  // namespace fakes
