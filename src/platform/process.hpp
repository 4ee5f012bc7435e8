#pragma once
// Starting external programs: found on the search path, no shell, separate arguments, a working
// folder, standard output and standard error captured together through one pipe, and the exit status.
// Code that starts programs takes a ProcessRunner&, so tests can record the calls and choose the
// outcome; main owns the one PosixProcessRunner.
#include <string>
#include <vector>

#include "base/result.hpp"

namespace platform::process {

// How a program that was started ended.
struct Exit {
  // Everything the child wrote to standard output and standard error, in the order it was written.
  std::string output;
  // The exit status 0..255, or -1 when a signal ended the child.
  int exitCode = 0;
  bool signaled = false;
};

// Runs `program` (looked up on PATH unless it holds a "/") with `args` (argv[1..]) in `workingFolder`
// (empty: the server's own) with the server's environment, and waits for it to end. The child starts
// with the default signal mask and dispositions (SIGPIPE included) and no other open descriptors than
// the standard ones (stdin is /dev/null). Fails when the program could not be started or waited for:
// not on the search path, working folder missing or spawn refused give kind OutsideService with
// "exec: ...", a pipe or wait failure kind Internal. Any thread; never throws.
base::Result<Exit> Run(const std::string& program, const std::vector<std::string>& args,
                       const std::string& workingFolder);

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Runs the program and waits for it to end, with the contract of Run. Any thread.
  virtual base::Result<Exit> run(const std::string& program, const std::vector<std::string>& args,
                                 const std::string& workingFolder) = 0;
};

// The real runner: Run.
class PosixProcessRunner final : public ProcessRunner {
 public:
  base::Result<Exit> run(const std::string& program, const std::vector<std::string>& args,
                         const std::string& workingFolder) override {
    return Run(program, args, workingFolder);
  }
};

}  // namespace platform::process
