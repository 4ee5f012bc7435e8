#pragma once
// Starting external programs: found on the search path, no shell, separate arguments, a working
// folder, a niceness, standard output and standard error captured together through one pipe, and the
// exit status. Code that starts programs takes a ProcessRunner&, so tests can record the calls and
// choose the outcome; main owns the one PosixProcessRunner.
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace platform::process {

// A program to start.
struct Command {
  std::string program;  // looked up on PATH unless it holds a "/"
  std::vector<std::string> args;  // argv[1..]
  std::string workingFolder;  // empty: the server's own
  // Added to the server's niceness (0: the server's priority, 10: well below it). The child has it from
  // its first instruction on, before exec, and so do the processes it starts.
  int niceness = 0;
};

// Receives what a child writes to standard output and standard error while it runs, in the order it
// was written, on the thread that called Run. write must not throw.
class OutputSink {
 public:
  virtual ~OutputSink() = default;
  virtual void write(std::string_view bytes) = 0;
};

// How a program that was started ended.
struct Exit {
  // The exit status 0..255, or -1 when a signal ended the child.
  int exitCode = 0;
  bool signaled = false;
  // Everything the child wrote, in order: filled by the collecting forms only (Collect, runCollecting).
  std::string output;
};

// Runs `command` with the server's environment, hands its output to `output` as it comes, and waits for
// the child to end. The child starts with the default signal mask and dispositions (SIGPIPE included)
// and no other open descriptors than the standard ones (stdin is /dev/null). Fails when the program
// could not be started or waited for: not on the search path, working folder missing or spawn refused
// give kind OutsideService with "exec: ...", a pipe, wait or thread failure kind Internal. Any thread;
// never throws.
base::Result<Exit> Run(const Command& command, OutputSink& output);

// Run at the server's priority, collecting all output into Exit::output: for programs whose output is
// known to be small.
base::Result<Exit> Collect(const std::string& program, const std::vector<std::string>& args,
                           const std::string& workingFolder);

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Runs the command and waits for it to end, with the contract of Run. Any thread.
  virtual base::Result<Exit> run(const Command& command, OutputSink& output) = 0;
  // run at the server's priority, collecting all output into Exit::output (see Collect).
  base::Result<Exit> runCollecting(const std::string& program, const std::vector<std::string>& args,
                                   const std::string& workingFolder);
};

// The real runner: Run.
class PosixProcessRunner final : public ProcessRunner {
 public:
  base::Result<Exit> run(const Command& command, OutputSink& output) override { return Run(command, output); }
};

}  // namespace platform::process
