#pragma once
// Starting external programs: found on the search path, no shell, separate arguments, a working
// folder, standard output and standard error captured together through one pipe, and the exit status.
#include <string>
#include <vector>

namespace platform::process {

struct RunResult {
  // False when the program could not be started (not on the search path, working folder missing,
  // pipe or spawn failure); `error` then says why and `output` is empty.
  bool started = false;
  std::string error;
  // Everything the child wrote to standard output and standard error, in the order it was written.
  std::string output;
  // The exit status 0..255, or -1 when a signal ended the child.
  int exitCode = 0;
  bool signaled = false;
};

// Runs `program` (looked up on PATH unless it holds a "/") with `args` (argv[1..]) in `workingFolder`
// (empty: the server's own) with the server's environment, and waits for it to end. The child starts
// with the default signal mask and dispositions (SIGPIPE included) and no other open descriptors than
// the standard ones (stdin is /dev/null). Any thread; never throws.
RunResult Run(const std::string& program, const std::vector<std::string>& args, const std::string& workingFolder);

}  // namespace platform::process
