// Fibers on ucontext with mmap'd stacks, and the event threads that run them.
#include "platform/fiber.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
#include <dlfcn.h>
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#define OPSDESK_FIBER_ASAN 1
#endif

namespace platform::fiber {

namespace {

using Clock = std::chrono::steady_clock;

#ifdef OPSDESK_FIBER_ASAN
constexpr std::size_t kStackSize = 1u << 20;  // sanitized frames are several times larger
#else
constexpr std::size_t kStackSize = 256u << 10;
#endif
constexpr std::size_t kGuardSize = 4096;      // one page below the stack, never mapped readable
constexpr std::size_t kFreeStacksKept = 256;  // per thread; more are unmapped

// The C library's swapcontext. The sanitizer's wrapper of it writes a warning to standard error once
// (where every line is meant to be a log line) and does nothing the switch annotations below do not.
#ifdef OPSDESK_FIBER_ASAN
using SwapContext = int (*)(ucontext_t*, const ucontext_t*);
SwapContext librarySwapContext() {
  static const SwapContext swap = [] {
    void* libc = ::dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
    void* found = libc ? ::dlsym(libc, "swapcontext") : nullptr;
    return found ? reinterpret_cast<SwapContext>(found) : &::swapcontext;
  }();
  return swap;
}
int switchContext(ucontext_t* from, const ucontext_t* to) { return librarySwapContext()(from, to); }
#else
int switchContext(ucontext_t* from, const ucontext_t* to) { return ::swapcontext(from, to); }
#endif

// The fiber's state as Park and Unpark see it.
enum : int { kRunning = 0, kParked = 1, kPermit = 2 };

// Why a fiber gave its thread back.
enum class Yield { kWaitFd, kPark, kDone };

}  // namespace

class Fiber {
 public:
  ucontext_t context{};
  char* stack = nullptr;  // the mapping, guard page first
  std::function<void()> job;
  EventThreads::Loop* loop = nullptr;
  std::atomic<int> state{kRunning};
  Yield why = Yield::kDone;
  // The descriptor wait in hand (Yield::kWaitFd), written and read on the fiber's own thread.
  int fd = -1;
  short events = 0;
  short revents = 0;
  bool hasDeadline = false;
  Clock::time_point deadline{};
  void* fakeStack = nullptr;  // the sanitizer's, while switched out
};

namespace {
thread_local EventThreads::Loop* tlLoop = nullptr;
thread_local Fiber* tlCurrent = nullptr;
}  // namespace

struct EventThreads::Loop {
  Loop() : wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Loop() {
    for (char* s : freeStacks) ::munmap(s, kGuardSize + kStackSize);
    if (wakeFd >= 0) ::close(wakeFd);
  }

  // Any thread: hands over a job or a woken fiber, waking the thread only when it sleeps in poll.
  void enqueueJob(std::function<void()> job) {
    std::unique_lock lock(mu);
    if (stopping) return;  // dropped unrun (its captures are destroyed outside the lock below)
    jobs.push_back(std::move(job));
    wakeIfSleeping(lock);
  }

  void enqueueWoken(Fiber* f) {
    if (tlLoop == this) return ready.push_back(f);  // the fiber's own thread: no system call
    std::unique_lock lock(mu);
    woken.push_back(f);
    wakeIfSleeping(lock);
  }

  void wakeIfSleeping(std::unique_lock<std::mutex>& lock) {
    const bool wake = sleeping;
    sleeping = false;
    lock.unlock();
    if (wake) {
      const std::uint64_t one = 1;
      (void)!::write(wakeFd, &one, sizeof one);
    }
  }

  void stop() {
    {
      std::lock_guard lock(mu);
      stopping = true;
    }
    const std::uint64_t one = 1;
    (void)!::write(wakeFd, &one, sizeof one);
    if (thread.joinable()) thread.join();
  }

  void run() {
    tlLoop = this;
    std::vector<std::function<void()>> newJobs;
    std::vector<Fiber*> newlyWoken;
    std::vector<pollfd> fds;
    bool stopNow = false;
    for (;;) {
      {
        std::lock_guard lock(mu);
        newJobs.swap(jobs);
        newlyWoken.swap(woken);
        stopNow = stopping;
      }
      for (auto& job : newJobs) waiting.push_back(std::move(job));
      newJobs.clear();
      if (stopNow) waiting.clear();
      ready.insert(ready.end(), newlyWoken.begin(), newlyWoken.end());
      newlyWoken.clear();
      do {
        while (!waiting.empty() && mayStart()) {
          start(std::move(waiting.front()));
          waiting.pop_front();
        }
        while (!ready.empty()) {
          Fiber* f = ready.front();
          ready.pop_front();
          resume(f);
        }
      } while (!waiting.empty() && mayStart());
      if (stopNow && live == 0) return;

      fds.clear();
      fds.push_back(pollfd{wakeFd, POLLIN, 0});
      int timeout = -1;
      const auto now = Clock::now();
      for (const Fiber* f : fdWaiters) {
        fds.push_back(pollfd{f->fd, f->events, 0});
        if (!f->hasDeadline) continue;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(f->deadline - now).count();
        const int ms = static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
        timeout = timeout < 0 ? ms : std::min(timeout, ms);
      }
      {
        std::lock_guard lock(mu);
        if (!jobs.empty() || !woken.empty() || stopping != stopNow) timeout = 0;
        else sleeping = true;
      }
      int n = ::poll(fds.data(), fds.size(), timeout);
      {
        std::lock_guard lock(mu);
        sleeping = false;
      }
      if (n < 0) n = 0;  // EINTR: look again
      if (fds[0].revents) {
        std::uint64_t count;
        (void)!::read(wakeFd, &count, sizeof count);
      }
      const auto after = Clock::now();
      std::size_t kept = 0;
      for (std::size_t i = 0; i < fdWaiters.size(); ++i) {
        Fiber* f = fdWaiters[i];
        const short got = fds[i + 1].revents;
        if (got != 0 || (f->hasDeadline && after >= f->deadline)) {
          f->revents = got;
          ready.push_back(f);
        } else {
          fdWaiters[kept++] = f;
        }
      }
      fdWaiters.resize(kept);
    }
  }

  bool mayStart() const { return maxLive == 0 || live < maxLive; }

  void start(std::function<void()> job) {
    char* stack = nullptr;
    if (!freeStacks.empty()) {
      stack = freeStacks.back();
      freeStacks.pop_back();
    } else {
      void* m = ::mmap(nullptr, kGuardSize + kStackSize, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
      if (m == MAP_FAILED) return;  // out of memory: the job is dropped, as a thread that cannot start
      stack = static_cast<char*>(m);
      ::mprotect(stack, kGuardSize, PROT_NONE);
    }
    auto* f = new Fiber;
    f->stack = stack;
    f->job = std::move(job);
    f->loop = this;
    ::getcontext(&f->context);
    f->context.uc_stack.ss_sp = stack + kGuardSize;
    f->context.uc_stack.ss_size = kStackSize;
    f->context.uc_link = nullptr;
    ::makecontext(&f->context, &Loop::entry, 0);
    ++live;
    ready.push_back(f);
  }

  // Runs `f` until it gives the thread back, then files it by the reason.
  void resume(Fiber* f) {
    tlCurrent = f;
#ifdef OPSDESK_FIBER_ASAN
    void* fake = nullptr;
    __sanitizer_start_switch_fiber(&fake, f->stack + kGuardSize, kStackSize);
#endif
    switchContext(&scheduler, &f->context);
#ifdef OPSDESK_FIBER_ASAN
    __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#endif
    tlCurrent = nullptr;
    switch (f->why) {
      case Yield::kWaitFd:
        fdWaiters.push_back(f);
        break;
      case Yield::kPark: {
        int expected = kRunning;
        // An Unpark between Park's check and here left a permit: the fiber runs on at once.
        if (!f->state.compare_exchange_strong(expected, kParked, std::memory_order_acq_rel)) {
          f->state.store(kRunning, std::memory_order_relaxed);
          ready.push_back(f);
        }
        break;
      }
      case Yield::kDone:
        finish(f);
        break;
    }
  }

  void finish(Fiber* f) {
    char* stack = f->stack;
    delete f;
    --live;
    if (freeStacks.size() >= kFreeStacksKept) {
      ::munmap(stack, kGuardSize + kStackSize);
      return;
    }
#ifdef OPSDESK_FIBER_ASAN
    __asan_unpoison_memory_region(stack + kGuardSize, kStackSize);
#endif
    freeStacks.push_back(stack);
  }

  // On the fiber: back to the scheduler until resumed.
  void switchOut(Fiber* f) {
#ifdef OPSDESK_FIBER_ASAN
    __sanitizer_start_switch_fiber(f->why == Yield::kDone ? nullptr : &f->fakeStack, schedulerBottom,
                                   schedulerSize);
#endif
    switchContext(&f->context, &scheduler);
#ifdef OPSDESK_FIBER_ASAN
    __sanitizer_finish_switch_fiber(f->fakeStack, nullptr, nullptr);
#endif
  }

  static void entry() {
    Fiber* f = tlCurrent;
    Loop* loop = f->loop;
#ifdef OPSDESK_FIBER_ASAN
    __sanitizer_finish_switch_fiber(nullptr, &loop->schedulerBottom, &loop->schedulerSize);
#endif
    try {
      f->job();
    } catch (...) {
      // A job that throws ends only its own fiber.
    }
    try {
      f->job = nullptr;  // its captures are destroyed here, on the fiber, like the job's own locals
    } catch (...) {
    }
    f->why = Yield::kDone;
    loop->switchOut(f);  // never returns: the scheduler frees the fiber
  }

  std::thread thread;
  const int wakeFd;
  std::mutex mu;
  std::vector<std::function<void()>> jobs;  // guarded by mu
  std::vector<Fiber*> woken;                // guarded by mu
  bool sleeping = false;                    // guarded by mu: the thread is in (or about to enter) poll
  bool stopping = false;                    // guarded by mu

  // The loop thread's own.
  ucontext_t scheduler{};
  std::deque<Fiber*> ready;
  std::vector<Fiber*> fdWaiters;
  std::vector<char*> freeStacks;
  std::size_t live = 0;  // fibers started and not finished
  std::size_t maxLive = 0;  // 0: no limit; else jobs past it wait in `waiting`
  std::deque<std::function<void()>> waiting;
  const void* schedulerBottom = nullptr;
  std::size_t schedulerSize = 0;
};

bool OnFiber() { return tlCurrent != nullptr; }

Fiber* Current() { return tlCurrent; }

short WaitFd(int fd, short events, std::chrono::milliseconds timeout) {
  if (Fiber* f = tlCurrent) {
    f->fd = fd;
    f->events = events;
    f->revents = 0;
    f->hasDeadline = timeout.count() >= 0;
    if (f->hasDeadline) f->deadline = Clock::now() + timeout;
    f->why = Yield::kWaitFd;
    f->loop->switchOut(f);
    return f->revents;
  }
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int ms = -1;
    if (timeout.count() >= 0) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      ms = static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
    }
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, ms);
    if (n > 0) return p.revents;
    if (n == 0) return 0;
    if (errno != EINTR) return POLLERR;
  }
}

void Park() {
  Fiber* f = tlCurrent;
  if (f == nullptr) return;
  int expected = kPermit;
  if (f->state.compare_exchange_strong(expected, kRunning, std::memory_order_acq_rel)) return;
  f->why = Yield::kPark;
  f->loop->switchOut(f);
}

void Unpark(Fiber* f) {
  int s = f->state.load(std::memory_order_acquire);
  for (;;) {
    if (s == kPermit) return;
    if (s == kParked) {
      if (f->state.compare_exchange_weak(s, kRunning, std::memory_order_acq_rel)) return f->loop->enqueueWoken(f);
      continue;
    }
    if (f->state.compare_exchange_weak(s, kPermit, std::memory_order_acq_rel)) return;
  }
}

struct WaitList::Waiter {
  Fiber* fiber = nullptr;  // null: a thread, which sleeps on `cv`
  std::condition_variable cv;
  bool notified = false;
  Waiter* next = nullptr;
};

void WaitList::wait(std::unique_lock<std::mutex>& lock) {
  Waiter w;
  w.fiber = tlCurrent;
  if (tail_) tail_->next = &w;
  else head_ = &w;
  tail_ = &w;
  if (!w.fiber) return w.cv.wait(lock, [&w] { return w.notified; });
  // The notifier unparks while it holds the mutex, so `w` lives until then; a stale permit only makes
  // Park return early.
  while (!w.notified) {
    lock.unlock();
    Park();
    lock.lock();
  }
}

void WaitList::notifyOne() {
  Waiter* w = head_;
  if (!w) return;
  head_ = w->next;
  if (!head_) tail_ = nullptr;
  w->notified = true;
  if (w->fiber) Unpark(w->fiber);
  else w->cv.notify_one();
}

void WaitList::notifyAll() {
  while (head_) notifyOne();
}

EventThreads::EventThreads(unsigned count, std::size_t maxFibersPerThread) {
  count = std::max(1u, count);
  for (unsigned i = 0; i < count; ++i) {
    loops_.push_back(std::make_unique<Loop>());
    loops_.back()->maxLive = maxFibersPerThread;
  }
  for (auto& loop : loops_) loop->thread = std::thread([l = loop.get()] { l->run(); });
}

EventThreads::~EventThreads() {
  for (auto& loop : loops_) loop->stop();
}

unsigned EventThreads::size() const { return static_cast<unsigned>(loops_.size()); }

void EventThreads::spawn(unsigned index, std::function<void()> job) {
  loops_[index % loops_.size()]->enqueueJob(std::move(job));
}

void EventThreads::spawn(std::function<void()> job) {
  spawn(next_.fetch_add(1, std::memory_order_relaxed), std::move(job));
}

}  // namespace platform::fiber
