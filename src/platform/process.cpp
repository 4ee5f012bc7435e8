#include "platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace platform::process {
namespace {

std::string errnoText(int err) { return std::strerror(err); }

// Closes a descriptor once, whatever path leaves the function.
struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

}  // namespace

base::Result<Exit> Run(const std::string& program, const std::vector<std::string>& args,
                       const std::string& workingFolder) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Fail(base::ErrorKind::Internal, "pipe: " + errnoText(errno));
  Fd readEnd{fds[0]};
  Fd writeEnd{fds[1]};

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // stdin from /dev/null; stdout and stderr share the pipe so their output interleaves as written.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.fd, 2);
  // Every other descriptor of the server (sockets, database connections) stays out of the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!workingFolder.empty()) posix_spawn_file_actions_addchdir_np(&actions, workingFolder.c_str());

  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  writeEnd.reset();  // the child holds its own copy; EOF comes when it (and its children) close it
  if (rc != 0) {
    // posix_spawnp reports a missing program or working folder here (glibc runs the exec in the child
    // and hands its errno back), so "exec:" names both.
    return base::Fail(base::ErrorKind::OutsideService, "exec: \"" + program + "\": " + errnoText(rc));
  }

  Exit result;

  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(readEnd.fd, buf, sizeof buf);
    if (n > 0) {
      result.output.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      break;
    }
  }
  readEnd.reset();

  int status = 0;
  pid_t w;
  do {
    w = ::waitpid(pid, &status, 0);
  } while (w < 0 && errno == EINTR);
  if (w < 0) return base::Fail(base::ErrorKind::Internal, "wait: " + errnoText(errno));
  if (WIFEXITED(status)) {
    result.exitCode = WEXITSTATUS(status);
  } else {
    result.exitCode = -1;
    result.signaled = true;
  }
  return result;
}

}  // namespace platform::process
