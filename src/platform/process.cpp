#include "platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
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

// Starts children at a niceness of their own. Linux gives a new process the niceness of the thread
// that created it and posix_spawn has no attribute for it, so the spawn runs on a thread of this
// spawner whose niceness is the server's plus `niceness`: the child has it before exec, from its first
// instruction. The thread does nothing else and lives for the rest of the process.
class NiceSpawner {
 public:
  explicit NiceSpawner(int niceness) {
    std::thread([this, niceness] { work(niceness); }).detach();
  }

  // Runs `spawn` on the spawner's thread and returns its result.
  int run(const std::function<int()>& spawn) {
    Job job{&spawn};
    std::unique_lock lock(mu_);
    jobs_.push_back(&job);
    ready_.notify_one();
    done_.wait(lock, [&] { return job.done; });
    return job.result;
  }

 private:
  struct Job {
    const std::function<int()>* spawn;
    int result = 0;
    bool done = false;
  };

  void work(int niceness) {
    // PRIO_PROCESS with a thread id sets that thread's niceness only; the main thread's is the server's.
    errno = 0;
    int base = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::getpid()));
    if (base == -1 && errno != 0) base = 0;
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), std::clamp(base + niceness, -20, 19));
    std::unique_lock lock(mu_);
    for (;;) {
      ready_.wait(lock, [&] { return !jobs_.empty(); });
      Job* job = jobs_.front();
      jobs_.pop_front();
      lock.unlock();
      const int result = (*job->spawn)();
      lock.lock();
      job->result = result;
      job->done = true;
      done_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable ready_;
  std::condition_variable done_;
  std::deque<Job*> jobs_;  // guarded by mu_
};

// The spawner of a niceness, made on first use; never destroyed (its thread runs until the process ends).
NiceSpawner& spawnerFor(int niceness) {
  static std::mutex mu;
  static auto* spawners = new std::map<int, NiceSpawner*>;  // guarded by mu
  std::lock_guard lock(mu);
  NiceSpawner*& spawner = (*spawners)[niceness];
  if (spawner == nullptr) spawner = new NiceSpawner(niceness);
  return *spawner;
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
  if (!command.workingFolder.empty()) posix_spawn_file_actions_addchdir_np(&actions, command.workingFolder.c_str());

  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.reserve(command.args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  auto spawn = [&] { return ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ); };
  int rc = 0;
  if (command.niceness == 0) {
    rc = spawn();
  } else {
    try {
      rc = spawnerFor(command.niceness).run(spawn);
    } catch (const std::system_error& e) {  // the spawner's thread could not be made
      posix_spawn_file_actions_destroy(&actions);
      posix_spawnattr_destroy(&attr);
      return base::Fail(base::ErrorKind::Internal, std::string("spawn thread: ") + e.what());
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  writeEnd.reset();  // the child holds its own copy; EOF comes when it (and its children) close it
  if (rc != 0) {
    // posix_spawnp reports a missing program or working folder here (glibc runs the exec in the child
    // and hands its errno back), so "exec:" names both.
    return base::Fail(base::ErrorKind::OutsideService, "exec: \"" + program + "\": " + errnoText(rc));
  }

  Exit result;

  // The output goes to the sink as it is read: what it keeps is the sink's business, this loop holds
  // no more than one read's worth.
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(readEnd.fd, buf, sizeof buf);
    if (n > 0) {
      output.write(std::string_view(buf, static_cast<std::size_t>(n)));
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

base::Result<Exit> Collect(const std::string& program, const std::vector<std::string>& args,
                           const std::string& workingFolder) {
  std::string text;
  StringSink sink(text);
  auto ran = Run(Command{program, args, workingFolder}, sink);
  if (ran) ran->output = std::move(text);
  return ran;
}

base::Result<Exit> ProcessRunner::runCollecting(const std::string& program, const std::vector<std::string>& args,
                                                const std::string& workingFolder) {
  std::string text;
  StringSink sink(text);
  auto ran = run(Command{program, args, workingFolder}, sink);
  if (ran) ran->output = std::move(text);
  return ran;
}

}  // namespace platform::process
