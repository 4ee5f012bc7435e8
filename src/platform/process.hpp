#pragma once
// Starting external programs: found on the search path, no shell, separate arguments, a working
// folder, a niceness, standard output and standard error captured together through one pipe, and the
// exit status. Code that starts programs takes a ProcessRunner&, so tests can record the calls and
// choose the outcome; main owns the one PosixProcessRunner.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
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
  // Called on the thread that called Run once the child runs, with its process group id (the child's
  // pid: every child leads a process group of its own). Empty: not called.
  std::function<void(int processGroup)> onStart;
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
// and no other open descriptors than the standard ones (stdin is /dev/null). It leads a process group
// of its own and gets SIGKILL when the server dies, however it dies. When the child has exited its
// output is read for at most kDrainAfterExit more (a background child may hold the pipe open), then
// whatever is left of its process group is killed and Run returns. Fails when the program
// could not be started or waited for: not on the search path, working folder missing or spawn refused
// give kind OutsideService with "exec: ...", a pipe, wait or thread failure kind Internal. Any thread;
// never throws.
base::Result<Exit> Run(const Command& command, OutputSink& output);

inline constexpr std::chrono::milliseconds kDrainAfterExit{2000};

// Sends `signal` to every process of the process group; a group that no longer exists is no error.
void SignalGroup(int processGroup, int signal);

// The start time of process `pid` (field 22 of /proc/<pid>/stat, clock ticks since boot); nullopt when
// there is no such process.
std::optional<std::uint64_t> ProcessStartTime(int pid);

// Kills (SIGKILL) what is left of a process group recorded while a server ran, unless the id now names
// something else: when a process with that pid lives, its start time must be `leaderStartTime`. Returns
// true when a group was killed.
bool KillRecordedGroup(int processGroup, std::uint64_t leaderStartTime);

// Run at the server's priority, collecting all output into Exit::output: for programs whose output is
// known to be small.
base::Result<Exit> Collect(const std::string& program, const std::vector<std::string>& args,
                           const std::string& workingFolder);

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Runs the command and waits for it to end, with the contract of Run. Any thread.
  virtual base::Result<Exit> run(const Command& command, OutputSink& output) = 0;
  // Sends `signal` to the process group a run reported through Command::onStart (SignalGroup). Any thread.
  virtual void signalGroup(int processGroup, int signal) = 0;
  // run at the server's priority, collecting all output into Exit::output (see Collect).
  base::Result<Exit> runCollecting(const std::string& program, const std::vector<std::string>& args,
                                   const std::string& workingFolder);
};

// The real runner: Run.
class PosixProcessRunner final : public ProcessRunner {
 public:
  base::Result<Exit> run(const Command& command, OutputSink& output) override { return Run(command, output); }
  void signalGroup(int processGroup, int signal) override { SignalGroup(processGroup, signal); }
};

}  // namespace platform::process
