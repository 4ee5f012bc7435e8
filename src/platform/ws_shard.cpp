// The shard's loop: epoll events of its sockets, the work other threads posted (one eventfd write per
// batch of posts), and the deadlines of its connections. Every call into a session is guarded: an
// exception (from an application callback, or out of memory) ends only that piece of work, and the
// shard and its other connections go on.
#include "platform/ws_shard.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "platform/ws_session.hpp"
#include "platform/wsbatch.hpp"

namespace platform::http {
namespace detail {
namespace {

template <class F>
void guarded(F&& work) {
  try {
    work();
  } catch (...) {
  }
}

// The connections to flush that were sent to on this thread while a WsSendBatch is alive, per shard.
struct BatchState {
  int depth = 0;
  std::vector<std::pair<WsShard*, std::vector<std::shared_ptr<WsSession>>>> pending;
};
thread_local BatchState batch;

}  // namespace

WsShard::WsShard() {
  epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
  evfd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;
  ::epoll_ctl(epfd_, EPOLL_CTL_ADD, evfd_, &ev);
}

WsShard::~WsShard() {
  stop();
  if (epfd_ >= 0) ::close(epfd_);
  if (evfd_ >= 0) ::close(evfd_);
}

void WsShard::start() {
  thread_ = std::thread([this] { loop(); });
}

void WsShard::stop() {
  if (!thread_.joinable()) return;
  stopping_ = true;
  // From one of its own callbacks: the loop ends after the current batch; nobody waits for it here.
  if (thread_.get_id() == std::this_thread::get_id()) return;
  {
    std::lock_guard lock(mu_);
    woken_ = true;
  }
  wake();
  thread_.join();
}

void WsShard::wake() {
  std::uint64_t one = 1;
  [[maybe_unused]] auto w = ::write(evfd_, &one, sizeof one);
}

void WsShard::flushSoon(std::shared_ptr<WsSession> session) {
  if (batch.depth > 0) {
    for (auto& [shard, list] : batch.pending) {
      if (shard == this) {
        list.push_back(std::move(session));
        return;
      }
    }
    batch.pending.emplace_back(this, std::vector<std::shared_ptr<WsSession>>{std::move(session)});
    return;
  }
  flush(std::move(session));
}

void WsShard::flush(std::vector<std::shared_ptr<WsSession>>& sessions) {
  bool doWake = false;
  {
    std::lock_guard lock(mu_);
    if (stopped()) {
      // Nobody would take them: kept here they would keep their connections (and this shard) alive.
    } else if (toFlush_.empty()) {
      toFlush_.swap(sessions);
    } else {
      toFlush_.insert(toFlush_.end(), std::make_move_iterator(sessions.begin()),
                      std::make_move_iterator(sessions.end()));
    }
    if (!woken_) doWake = woken_ = true;
  }
  sessions.clear();
  if (doWake) wake();
}

void WsShard::post(std::vector<std::shared_ptr<WsSession>>& list, std::shared_ptr<WsSession> session) {
  bool doWake = false;
  {
    std::lock_guard lock(mu_);
    if (stopped()) return;
    list.push_back(std::move(session));
    if (!woken_) doWake = woken_ = true;
  }
  if (doWake) wake();
}

void WsShard::flush(std::shared_ptr<WsSession> session) { post(toFlush_, std::move(session)); }

void WsShard::resume(std::shared_ptr<WsSession> session) { post(toResume_, std::move(session)); }

void WsShard::adopt(std::shared_ptr<WsSession> session) { post(toAdopt_, std::move(session)); }

void WsShard::closeAll(int code, std::string reason) {
  bool doWake = false;
  {
    std::lock_guard lock(mu_);
    if (stopped()) return;
    closeAllPosted_ = true;
    closeAllCode_ = code;
    closeAllReason_ = std::move(reason);
    if (!woken_) doWake = woken_ = true;
  }
  if (doWake) wake();
}

bool WsShard::watch(WsSession* session, int fd) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.ptr = session;
  if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) return false;
  live_.emplace(session, session->shared_from_this());
  liveCount_.store(live_.size(), std::memory_order_release);
  return true;
}

void WsShard::forget(WsSession* session, int fd) {
  ::epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
  auto it = live_.find(session);
  if (it == live_.end()) return;
  ended_.push_back(std::move(it->second));
  live_.erase(it);
  liveCount_.store(live_.size(), std::memory_order_release);
}

void WsShard::setDeadline(const std::shared_ptr<WsSession>& session, std::chrono::steady_clock::time_point at) {
  timers_.emplace(at, session);
}

int WsShard::timeoutMs() const {
  if (timers_.empty()) return -1;
  const auto wait = timers_.begin()->first - std::chrono::steady_clock::now();
  if (wait <= std::chrono::steady_clock::duration::zero()) return 0;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
}

void WsShard::runTimers() {
  const auto now = std::chrono::steady_clock::now();
  while (!timers_.empty() && timers_.begin()->first <= now) {
    auto session = timers_.begin()->second.lock();
    timers_.erase(timers_.begin());
    if (session) guarded([&] { session->onDeadline(now); });
  }
}

void WsShard::runPosted() {
  std::vector<std::shared_ptr<WsSession>> adopt, resume, flush;
  bool startClosing = false;
  {
    std::lock_guard lock(mu_);
    woken_ = false;
    adopt.swap(toAdopt_);
    resume.swap(toResume_);
    flush.swap(toFlush_);
    if (closeAllPosted_ && !closingAll_) {
      closingAll_ = true;
      closingCode_ = closeAllCode_;
      closingReason_ = closeAllReason_;
      startClosing = true;
    }
  }
  for (auto& s : adopt) guarded([&] { s->begin(); });
  for (auto& s : flush) guarded([&] { s->flushNow(); });
  for (auto& s : resume) guarded([&] { s->resumeNow(); });
  if (startClosing) {
    // A copy: a close can end a connection (and take it out of live_) at once.
    std::vector<std::shared_ptr<WsSession>> all;
    all.reserve(live_.size());
    for (auto& [ptr, session] : live_) all.push_back(session);
    for (auto& s : all) guarded([&] { (void)s->sendClose(closingCode_, closingReason_); });
  } else if (closingAll_) {
    for (auto& s : adopt) guarded([&] { (void)s->sendClose(closingCode_, closingReason_); });
  }
}

void WsShard::loop() {
  epoll_event events[256];
  while (!stopping_) {
    const int n = ::epoll_wait(epfd_, events, 256, timeoutMs());
    for (int i = 0; i < n; ++i) {
      if (events[i].data.ptr == nullptr) {
        std::uint64_t value;
        [[maybe_unused]] auto r = ::read(evfd_, &value, sizeof value);
        runPosted();
        continue;
      }
      auto* session = static_cast<WsSession*>(events[i].data.ptr);
      const std::uint32_t e = events[i].events;
      const bool writable = e & (EPOLLOUT | EPOLLERR | EPOLLHUP);
      const bool readable = e & (EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP);
      guarded([&] { session->onEvents(writable, readable); });
    }
    runTimers();
    ended_.clear();
  }
  // Stopped: the connections end without reports; sends to them fail from now on.
  std::vector<std::shared_ptr<WsSession>> adopt, resume, flush;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    adopt.swap(toAdopt_);
    resume.swap(toResume_);
    flush.swap(toFlush_);
  }
  // Their sockets are closed even when the application still holds the connections.
  for (auto& [ptr, session] : live_) session->abandon();
  adopt.clear();
  resume.clear();
  flush.clear();
  live_.clear();
  liveCount_.store(0, std::memory_order_release);
  ended_.clear();
  timers_.clear();
}

}  // namespace detail

// ---- WsSendBatch ---------------------------------------------------------------------------------

WsSendBatch::WsSendBatch() { ++detail::batch.depth; }

WsSendBatch::~WsSendBatch() {
  if (--detail::batch.depth > 0) return;
  auto pending = std::move(detail::batch.pending);
  detail::batch.pending.clear();
  for (auto& [shard, list] : pending) shard->flush(list);
}

}  // namespace platform::http
