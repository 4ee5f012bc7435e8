#include "platform/process.hpp"

#include "platform/dedicated_threads.hpp"

#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <expected>
#include <fstream>
#include <sstream>
#include <cstdlib>
#include <iterator>
#include <functional>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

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

// Children are started at a niceness of their own. Linux gives a new process the niceness of the thread
// that created it, so the fork runs on a dedicated thread whose niceness is the server's plus
// `niceness`: the child has it before exec, from its first instruction. The thread does nothing else
// and lives for the rest of the process, which also keeps the children's death signal (sent when the
// forking thread ends) tied to the server's end.
void lowerThreadPriority(int niceness) {
  // PRIO_PROCESS with a thread id sets that thread's niceness only; the main thread's is the server's.
  errno = 0;
  int base = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::getpid()));
  if (base == -1 && errno != 0) base = 0;
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), std::clamp(base + niceness, -20, 19));
}

// The spawning thread of a niceness, made on first use; never destroyed (it runs until the process ends).
DedicatedThreads& spawnerFor(int niceness) {
  static std::mutex mu;
  static auto* spawners = new std::map<int, DedicatedThreads*>;  // guarded by mu
  std::lock_guard lock(mu);
  DedicatedThreads*& spawner = (*spawners)[niceness];
  if (spawner == nullptr) spawner = new DedicatedThreads(1, [niceness] { lowerThreadPriority(niceness); });
  return *spawner;
}

// The path execve gets for `program`: as given when it holds a "/", else the first executable regular
// file of that name on PATH. Looked up before the fork, where allocating is allowed. The error is an
// errno value.
std::expected<std::string, int> findProgram(const std::string& program) {
  if (program.empty()) return std::unexpected(ENOENT);
  if (program.find('/') != std::string::npos) return program;
  const char* env = std::getenv("PATH");
  const std::string pathList = env != nullptr ? env : "/usr/local/bin:/usr/bin:/bin";
  int err = ENOENT;
  std::size_t from = 0;
  for (;;) {
    const auto colon = pathList.find(':', from);
    std::string folder = pathList.substr(from, colon == std::string::npos ? std::string::npos : colon - from);
    if (folder.empty()) folder = ".";
    const std::string candidate = folder + "/" + program;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      err = EACCES;
    }
    if (colon == std::string::npos) break;
    from = colon + 1;
  }
  return std::unexpected(err);
}

// What the forked child needs; everything is prepared before the fork.
struct ChildSetup {
  const char* path;
  char* const* argv;
  const char* workingFolder;  // nullptr: stay
  int outputFd;
  int errorFd;  // close-on-exec; gets errno when chdir or exec fails
  pid_t server;
};

// In the child, between fork and exec: only async-signal-safe calls.
[[noreturn]] void childMain(const ChildSetup& s) {
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != s.server) ::_exit(127);  // the server died before the line above
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(sig, &dfl, nullptr);
  }
  int err = 0;
  const int devNull = ::open("/dev/null", O_RDONLY);
  if (devNull < 0 || ::dup2(devNull, 0) < 0 || ::dup2(s.outputFd, 1) < 0 || ::dup2(s.outputFd, 2) < 0) err = errno;
  // The error pipe moves to descriptor 3 and every other descriptor of the server (sockets, database
  // connections) stays out of the child.
  int errorFd = s.errorFd;
  if (err == 0 && errorFd != 3) {
    if (::dup3(errorFd, 3, O_CLOEXEC) < 0) err = errno;
    errorFd = 3;
  }
  if (err == 0) ::close_range(4, ~0U, 0);
  if (err == 0 && s.workingFolder != nullptr && ::chdir(s.workingFolder) != 0) err = errno;
  if (err == 0) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(s.path, s.argv, environ);
    err = errno;
  }
  (void)!::write(errorFd, &err, sizeof err);
  ::_exit(127);
}

// Forks the child of `setup` with every signal blocked around the fork, so that no handler of the
// server runs in the child before its dispositions are reset. Returns the pid, -1 with errno on failure.
pid_t forkChild(const ChildSetup& setup) {
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::fork();
  if (pid == 0) childMain(setup);
  const int err = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return pid;
}

// Collects everything into one text.
class StringSink final : public OutputSink {
 public:
  explicit StringSink(std::string& text) : text_(text) {}
  void write(std::string_view bytes) override { text_.append(bytes); }

 private:
  std::string& text_;
};

}  // namespace

base::Result<Exit> Run(const Command& command, OutputSink& output) {
  const std::string& program = command.program;
  auto path = findProgram(program);
  if (!path) return base::Fail(base::ErrorKind::OutsideService, "exec: \"" + program + "\": " + errnoText(path.error()));
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Fail(base::ErrorKind::Internal, "pipe: " + errnoText(errno));
  Fd readEnd{fds[0]};
  Fd writeEnd{fds[1]};
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Fail(base::ErrorKind::Internal, "pipe: " + errnoText(errno));
  Fd errRead{fds[0]};
  Fd errWrite{fds[1]};

  std::vector<char*> argv;
  argv.reserve(command.args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const ChildSetup setup{path->c_str(), argv.data(), command.workingFolder.empty() ? nullptr : command.workingFolder.c_str(),
                         writeEnd.fd, errWrite.fd, ::getpid()};

  pid_t pid = -1;
  int forkErr = 0;
  // The child is forked by the thread that then lives at least as long as the child is waited for (this
  // one, or a spawner thread that never ends), so its death signal fires only when the server dies.
  auto spawn = [&] {
    pid = forkChild(setup);
    forkErr = pid < 0 ? errno : 0;
  };
  if (command.niceness == 0) {
    spawn();
  } else {
    try {
      spawnerFor(command.niceness).run(spawn);
    } catch (const std::system_error& e) {  // the spawner's thread could not be made
      return base::Fail(base::ErrorKind::Internal, std::string("spawn thread: ") + e.what());
    }
  }
  writeEnd.reset();  // the child holds its own copy; EOF comes when it (and its children) close it
  errWrite.reset();
  if (pid < 0) return base::Fail(base::ErrorKind::Internal, "fork: " + errnoText(forkErr));
  // The child reports a failed chdir or exec through the error pipe; EOF without data means exec ran.
  int childErr = 0;
  ssize_t got;
  do {
    got = ::read(errRead.fd, &childErr, sizeof childErr);
  } while (got < 0 && errno == EINTR);
  errRead.reset();
  if (got == static_cast<ssize_t>(sizeof childErr)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A missing working folder is reported under "exec:" as well: both keep the program from starting.
    return base::Fail(base::ErrorKind::OutsideService, "exec: \"" + program + "\": " + errnoText(childErr));
  }
  if (command.onStart) command.onStart(pid);

  // The output goes to the sink as it is read: what it keeps is the sink's business, this loop holds
  // no more than one read's worth. The child's exit is watched beside the pipe: from then on the pipe
  // is read for at most kDrainAfterExit, as a background child may keep it open for ever.
  Fd exitFd{static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))};
  using Steady = std::chrono::steady_clock;
  std::optional<Steady::time_point> drainUntil;
  char buf[65536];
  bool pipeOpen = true;
  while (pipeOpen) {
    pollfd polls[2] = {{readEnd.fd, POLLIN, 0}, {exitFd.fd, POLLIN, 0}};
    const int count = (exitFd.fd >= 0 && !drainUntil) ? 2 : 1;
    int timeout = -1;
    if (drainUntil) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*drainUntil - Steady::now()).count();
      if (left <= 0) break;
      timeout = static_cast<int>(left);
    }
    const int ready = ::poll(polls, count, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) break;  // the drain time is over
    if (count == 2 && (polls[1].revents & POLLIN) != 0) drainUntil = Steady::now() + kDrainAfterExit;
    if ((polls[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    // One read per wake-up: the pipe blocks, and a second read could wait past the drain time.
    const ssize_t n = ::read(readEnd.fd, buf, sizeof buf);
    if (n > 0) {
      output.write(std::string_view(buf, static_cast<std::size_t>(n)));
    } else if (n == 0 || errno != EINTR) {
      pipeOpen = false;
    }
  }
  readEnd.reset();

  // Waits for the child to exit without reaping it, so that its pid, which is the group's id, cannot be
  // taken by a new process before the rest of the group is killed.
  siginfo_t info{};
  int waited;
  do {
    waited = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  } while (waited < 0 && errno == EINTR);
  ::kill(-pid, SIGKILL);

  Exit result;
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

void SignalGroup(int processGroup, int signal) {
  if (processGroup > 1) ::kill(-processGroup, signal);
}

std::optional<std::uint64_t> ProcessStartTime(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name (field 2) is in parentheses and may hold spaces: fields are counted after its end.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 1));
  std::string field;
  for (int i = 3; i <= 22; ++i) {
    if (!(rest >> field)) return std::nullopt;
  }
  try {
    return std::stoull(field);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool KillRecordedGroup(int processGroup, std::uint64_t leaderStartTime) {
  if (processGroup <= 1) return false;
  // While any process of the group lives, its id stays taken: no new process gets that pid. So a
  // process with that pid is either the recorded leader (same start time) or a newcomer after the
  // group ended; without such a process, a group of that id can only be the recorded one.
  if (auto started = ProcessStartTime(processGroup); started && *started != leaderStartTime) return false;
  if (::kill(-processGroup, 0) != 0) return false;
  return ::kill(-processGroup, SIGKILL) == 0;
}

base::Result<Exit> Collect(const std::string& program, const std::vector<std::string>& args,
                           const std::string& workingFolder) {
  return PosixProcessRunner().runCollecting(program, args, workingFolder);
}

base::Result<Exit> ProcessRunner::runCollecting(const std::string& program, const std::vector<std::string>& args,
                                                const std::string& workingFolder) {
  std::string text;
  StringSink sink(text);
  Command command;
  command.program = program;
  command.args = args;
  command.workingFolder = workingFolder;
  auto ran = run(command, sink);
  if (ran) ran->output = std::move(text);
  return ran;
}

}  // namespace platform::process
