// The shard's loop: epoll events of its sockets, the work other threads posted (one eventfd write per
// batch of posts), and the deadlines of its connections. Every call into a session is guarded: an
// exception (from an application callback, or out of memory) ends only that piece of work, and the
// shard and its other connections go on.
#include "platform/ws_shard.hpp"

#include <malloc.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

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

std::atomic<std::uint64_t> nextShardSerial{1};

// What this thread's WsSendBatch holds, per shard: the connections to flush, and the frames of its
// fan-outs in send order.
struct ShardFrames {
  std::shared_ptr<WsShard> shard;
  std::vector<WsFrameGroup> groups;
};
struct BatchState {
  int depth = 0;
  std::vector<std::pair<WsShard*, std::vector<std::shared_ptr<WsSession>>>> pending;
  std::vector<ShardFrames> frames;
  std::size_t lastFrames = 0;  // frames[lastFrames] took the latest frame: consecutive sends mostly share it
  // The hand-overs of this thread whose frames may not be in their queues yet: (shard serial, number).
  std::vector<std::pair<std::uint64_t, std::uint64_t>> handedOver;
};
thread_local BatchState batch;
// Set on shard threads: they never wait for a shard (their own would never take the frames).
thread_local bool onShardThread = false;

// After this many appended frames, a shard that then stays idle for kTrimIdleMs gives the heap's free
// pages back to the system, at most once every kTrimEvery over all shards: a fan-out burst (thousands of
// connections opening at once send each other millions of frames) leaves queue arrays freed all over
// the heap, which the process would otherwise keep as its resident size.
constexpr std::size_t kTrimAfterFrames = 1'000'000;
constexpr int kTrimIdleMs = 200;
constexpr auto kTrimEvery = std::chrono::seconds(1);
std::atomic<std::int64_t> lastTrim{0};  // steady_clock ticks

void trimHeap() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  auto last = lastTrim.load();
  const auto every = std::chrono::duration_cast<std::chrono::steady_clock::duration>(kTrimEvery).count();
  if (now - last < every || !lastTrim.compare_exchange_strong(last, now)) return;
  ::malloc_trim(0);
}

}  // namespace

WsShard::WsShard() : serial_(nextShardSerial.fetch_add(1)) {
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

std::uint64_t WsShard::deliver(std::vector<WsFrameGroup>& groups) {
  bool doWake = false;
  bool over = false;
  std::uint64_t number = 0;
  std::size_t targets = 0;
  for (const auto& group : groups) targets += group.targets.size();
  {
    std::lock_guard lock(mu_);
    if (!stopped()) {
      number = ++handedOver_;
      pendingTargets_ += targets;
      over = pendingTargets_ > kMaxPendingTargets && !onShardThread;
      if (toApply_.empty()) {
        toApply_.swap(groups);
      } else {
        toApply_.insert(toApply_.end(), std::make_move_iterator(groups.begin()), std::make_move_iterator(groups.end()));
      }
      if (!woken_) doWake = woken_ = true;
    }
  }
  groups.clear();
  if (doWake) wake();
  if (over) {
    std::unique_lock lock(mu_);
    taken_.wait(lock, [this] { return pendingTargets_ <= kMaxPendingTargets || stopped(); });
  }
  return number;
}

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
  live_.insert(session->shared_from_this());
  liveCount_.store(live_.size(), std::memory_order_release);
  return true;
}

void WsShard::forget(WsSession* session, int fd) {
  ::epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
  auto owner = live_.erase(session);
  if (!owner) return;
  ended_.push_back(std::move(owner));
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

void WsShard::apply(std::vector<WsFrameGroup>& groups) {
  // A fan-out meets thousands of connections, each a cache miss on its table slot and on its record:
  // the slot is fetched kSlotAhead targets ahead, the record (once the slot says it is live) kAhead.
  constexpr std::size_t kSlotAhead = 16;
  constexpr std::size_t kAhead = 8;
  std::vector<WsSession*> touched;
  for (auto& group : groups) {
    const auto& targets = group.targets;
    const std::size_t count = targets.size();
    for (std::size_t i = 0; i < count; ++i) {
      if (i + kSlotAhead < count) live_.prefetch(targets[i + kSlotAhead].session);
      if (i + kAhead < count) {
        if (const WsSession* next = live_.find(targets[i + kAhead].session)) next->prefetch();
      }
      WsSession* session = live_.find(targets[i].session);
      if (session == nullptr || session->id() != targets[i].id) continue;  // ended since it was sent to
      guarded([&] {
        if (session->append(group.payload, group.close)) touched.push_back(session);
      });
    }
    appendedSinceTrim_ += count;
  }
  // Each connection that got frames is written once, with all of them. They stay alive meanwhile: one
  // that ends here is kept in ended_ until the loop's batch of events is done.
  for (std::size_t i = 0; i < touched.size(); ++i) {
    if (i + kAhead < touched.size()) touched[i + kAhead]->prefetch();
    guarded([&] { touched[i]->flushNow(); });
  }
}

void WsShard::runPosted() {
  std::vector<std::shared_ptr<WsSession>> adopt, resume, flush;
  std::vector<WsFrameGroup> frames;
  std::uint64_t handedOver = 0;
  bool startClosing = false;
  {
    std::lock_guard lock(mu_);
    woken_ = false;
    adopt.swap(toAdopt_);
    resume.swap(toResume_);
    flush.swap(toFlush_);
    frames.swap(toApply_);
    handedOver = handedOver_;
    pendingTargets_ = 0;
    if (closeAllPosted_ && !closingAll_) {
      closingAll_ = true;
      closingCode_ = closeAllCode_;
      closingReason_ = closeAllReason_;
      startClosing = true;
    }
  }
  taken_.notify_all();
  for (auto& s : adopt) guarded([&] { s->begin(); });
  apply(frames);
  applied_.store(handedOver, std::memory_order_release);
  for (auto& s : flush) guarded([&] { s->flushNow(); });
  for (auto& s : resume) guarded([&] { s->resumeNow(); });
  if (startClosing) {
    // A copy: a close can end a connection (and take it out of live_) at once.
    std::vector<std::shared_ptr<WsSession>> all;
    all.reserve(live_.size());
    live_.forEach([&](const std::shared_ptr<WsSession>& session) { all.push_back(session); });
    for (auto& s : all) guarded([&] { (void)s->sendClose(closingCode_, closingReason_); });
  } else if (closingAll_) {
    for (auto& s : adopt) guarded([&] { (void)s->sendClose(closingCode_, closingReason_); });
  }
}

void WsShard::loop() {
  onShardThread = true;
  epoll_event events[256];
  while (!stopping_) {
    int wait = timeoutMs();
    const bool trimWhenIdle = appendedSinceTrim_ >= kTrimAfterFrames;
    if (trimWhenIdle && (wait < 0 || wait > kTrimIdleMs)) wait = kTrimIdleMs;
    const int n = ::epoll_wait(epfd_, events, 256, wait);
    if (n == 0 && trimWhenIdle) {
      appendedSinceTrim_ = 0;
      trimHeap();
    }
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
    toApply_.clear();
    pendingTargets_ = 0;
  }
  taken_.notify_all();
  // Their sockets are closed even when the application still holds the connections.
  live_.forEach([](const std::shared_ptr<WsSession>& session) { session->abandon(); });
  adopt.clear();
  resume.clear();
  flush.clear();
  live_.clear();
  liveCount_.store(0, std::memory_order_release);
  ended_.clear();
  timers_.clear();
}

bool InSendBatch() { return batch.depth > 0; }

namespace {

// Adds a frame for `session` (owned by `shard`) behind what the batch holds for that shard.
void addFrame(WsShard* shard, const WsSession* session, std::uint64_t id,
              const std::shared_ptr<const std::string>& payload, bool close) {
  if (batch.lastFrames >= batch.frames.size() || batch.frames[batch.lastFrames].shard.get() != shard) {
    batch.lastFrames = 0;
    while (batch.lastFrames < batch.frames.size() && batch.frames[batch.lastFrames].shard.get() != shard) {
      ++batch.lastFrames;
    }
    if (batch.lastFrames == batch.frames.size()) batch.frames.push_back(ShardFrames{session->shard(), {}});
  }
  auto& groups = batch.frames[batch.lastFrames].groups;
  if (groups.empty() || groups.back().close || close || groups.back().source != payload.get()) {
    WsFrameGroup group;
    // Each shard's group owns the payload through a control block of its own: the shards' queue
    // entries count their references there instead of all on the one the caller shares.
    auto holder = std::make_shared<const std::shared_ptr<const std::string>>(payload);
    group.payload = std::shared_ptr<const std::string>(holder, holder->get());
    group.source = payload.get();
    group.close = close;
    groups.push_back(std::move(group));
  }
  groups.back().targets.push_back(WsFrameGroup::Target{session, id});
}

}  // namespace

void AddToSendBatch(const std::shared_ptr<WsShard>& shard, const WsSession* session, std::uint64_t id,
                    const std::shared_ptr<const std::string>& payload, bool close) {
  addFrame(shard.get(), session, id, payload, close);
}

bool HandedOverUnapplied(const WsShard& shard) {
  auto& handed = batch.handedOver;
  for (auto it = handed.begin(); it != handed.end(); ++it) {
    if (it->first != shard.serial()) continue;
    if (shard.applied() < it->second) return true;
    handed.erase(it);
    return false;
  }
  return false;
}

}  // namespace detail

// ---- WsSendBatch ---------------------------------------------------------------------------------

WsSendBatch::WsSendBatch() { ++detail::batch.depth; }

// The check a batched sendText makes (WsSession::enqueueDeferred), on the route's copy of the state;
// the shard checks the connection itself again when it appends the frame.
bool WsSendBatch::add(const WsRoute& route, const std::shared_ptr<const std::string>& payload) {
  if (detail::batch.depth == 0 || route.sendable == nullptr) return false;
  if (route.sendable->load(std::memory_order_acquire) == 0) return false;
  detail::addFrame(route.shard, route.session, route.id, payload, false);
  return true;
}

WsSendBatch::~WsSendBatch() {
  if (--detail::batch.depth > 0) return;
  auto frames = std::move(detail::batch.frames);
  detail::batch.frames.clear();
  detail::batch.lastFrames = 0;
  auto pending = std::move(detail::batch.pending);
  detail::batch.pending.clear();
  auto& handed = detail::batch.handedOver;
  for (auto& [shard, groups] : frames) {
    const std::uint64_t number = shard->deliver(groups);
    if (number == 0) continue;  // a stopped shard takes nothing
    auto it = std::find_if(handed.begin(), handed.end(), [&](const auto& h) { return h.first == shard->serial(); });
    if (it == handed.end()) {
      handed.emplace_back(shard->serial(), number);
    } else {
      it->second = number;
    }
  }
  for (auto& [shard, list] : pending) shard->flush(list);
}

}  // namespace platform::http
