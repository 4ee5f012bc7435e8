#pragma once
// A ProcessRunner that starts nothing: it records every call (program, arguments, working folder) and
// answers with the outcome the test chose. An outcome may carry an effect that runs before the answer,
// for example writing the files a step script would leave in its working folder. Thread-safe.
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
  };
  struct Outcome {
    std::string output;
    int exitCode = 0;
    bool signaled = false;
    std::optional<base::Error> notStarted;  // set: the program "could not be started"
    std::function<void(const Call&)> effect;  // runs before the answer
  };
  // Picks the outcome of a call; the default answers every call with exit status 0 and no output.
  using Responder = std::function<Outcome(const Call&)>;

  void respondWith(Responder responder) {
    std::lock_guard lock(mutex_);
    responder_ = std::move(responder);
  }

  base::Result<platform::process::Exit> run(const std::string& program, const std::vector<std::string>& args,
                                            const std::string& workingFolder) override {
    Call call{program, args, workingFolder};
    Responder responder;
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(call);
      responder = responder_;
    }
    Outcome outcome = responder ? responder(call) : Outcome{};
    if (outcome.effect) outcome.effect(call);
    if (outcome.notStarted) return base::Fail(*outcome.notStarted);
    return platform::process::Exit{outcome.output, outcome.exitCode, outcome.signaled};
  }

  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  Responder responder_;      // guarded by mutex_
  std::vector<Call> calls_;  // guarded by mutex_
};

}  // namespace fakes
