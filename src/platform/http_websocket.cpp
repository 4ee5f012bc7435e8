// WebSocket connections after the HTTP upgrade. Each connection belongs to one I/O shard: a thread
// with its own epoll set that does every read, write and close of that connection's socket, so a
// socket is never touched by two threads. Other threads only append frames to a connection's queue
// (under its lock) and tell its shard to flush it; a fan-out to many connections wakes each shard once
// (see WsSendBatch) and the frames queued for one connection leave in one gathered write.
//
// An idle connection holds no buffers: reads go into the shard's buffer, and only the bytes of a
// frame that has not fully arrived are kept with the connection.
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/http.hpp"
#include "platform/wsbatch.hpp"
#include "platform/wsproto.hpp"

namespace platform::http {
namespace detail {

class WsEngine;
class WsShard;

namespace {

std::atomic<std::uint64_t> nextConnectionId{1};

constexpr const char* kErrClosed = "websocket: connection closed";
constexpr const char* kErrCloseSent = "websocket: close sent";
constexpr const char* kErrQueueFull = "websocket: write queue full";

// Bytes of a partly received frame above this are given back once the frame is complete.
constexpr std::size_t kKeptInput = 4 * 1024;
// Frames gathered into one write.
constexpr int kMaxIov = 128;
// Reads of one connection in a row before the other connections of its shard get their turn: a peer
// that streams control frames never pauses its reader.
constexpr int kReadsPerTurn = 16;
// What a queued frame holds besides its payload (its entry and the payload's string), counted against
// the queue bound: a peer's flood of empty pings must reach the bound too.
constexpr std::size_t kEntryCost = 64;

std::string_view closeCodeName(int code) {
  switch (code) {
    case 1000: return "normal";
    case 1001: return "going away";
    case 1002: return "protocol error";
    case 1003: return "unsupported data";
    case 1005: return "no status";
    case 1006: return "abnormal closure";
    case 1007: return "invalid payload data";
    case 1008: return "policy violation";
    case 1009: return "message too big";
    case 1010: return "mandatory extension missing";
    case 1011: return "internal server error";
    case 1012: return "service restart";
    case 1013: return "try again later";
    case 1015: return "TLS handshake";
    default: return "";
  }
}

std::string closeText(int code, std::string_view reason) {
  std::string text = "websocket: close " + std::to_string(code);
  if (auto name = closeCodeName(code); !name.empty()) text.append(" (").append(name).append(")");
  if (!reason.empty()) text.append(": ").append(reason);
  return text;
}

// Codes a close frame may carry on the wire (1005 is sent as a frame without payload).
bool sendableCloseCode(int code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999) ||
         code == kCloseNoStatus;
}

bool fail(std::string* err, std::string text) {
  if (err) *err = std::move(text);
  return false;
}

std::string closePayload(int code, std::string_view reason) {
  if (code == kCloseNoStatus) return {};
  std::string payload;
  payload.push_back(static_cast<char>((code >> 8) & 0xff));
  payload.push_back(static_cast<char>(code & 0xff));
  // A close frame's payload is at most 125 bytes: the code and up to 123 bytes of reason. A longer
  // reason is cut before a character, not inside one: the peer refuses a reason that is not UTF-8.
  std::size_t cut = std::min<std::size_t>(reason.size(), 123);
  if (cut < reason.size()) {
    while (cut > 0 && (static_cast<unsigned char>(reason[cut]) & 0xC0) == 0x80) --cut;
  }
  payload.append(reason.substr(0, cut));
  return payload;
}

std::string errnoText(int e) { return std::strerror(e); }

// Runs one piece of a shard's work. An exception (from an application callback, or out of memory)
// ends only that piece: the shard and its other connections go on.
template <class F>
void guarded(F&& work) {
  try {
    work();
  } catch (...) {
  }
}

}  // namespace

class WsSession;

// One I/O thread with its epoll set, the connections it owns, and the work other threads hand it.
class WsShard : public std::enable_shared_from_this<WsShard> {
 public:
  WsShard();
  ~WsShard();
  void start();
  void stop();

  // Any thread. The shard writes what the connections queued / lets their readers go on / takes
  // them over.
  void flush(std::vector<std::shared_ptr<WsSession>>& sessions);
  void flush(std::shared_ptr<WsSession> session);
  void resume(std::shared_ptr<WsSession> session);
  void adopt(std::shared_ptr<WsSession> session);

  // Shard thread only.
  bool watch(WsSession* session, int fd);
  void forget(WsSession* session, int fd);
  void setDeadline(const std::shared_ptr<WsSession>& session, std::chrono::steady_clock::time_point at);

  bool stopped() const { return stopped_.load(std::memory_order_acquire); }

 private:
  void loop();
  void wake();
  // Appends `session` to one of the lists below (unless the shard has stopped) and wakes the loop.
  void post(std::vector<std::shared_ptr<WsSession>>& list, std::shared_ptr<WsSession> session);
  void runPosted();
  void runTimers();
  int timeoutMs() const;

  int epfd_ = -1;
  int evfd_ = -1;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> stopped_{false};

  std::mutex mu_;
  std::vector<std::shared_ptr<WsSession>> toFlush_;   // guarded by mu_
  std::vector<std::shared_ptr<WsSession>> toResume_;  // guarded by mu_
  std::vector<std::shared_ptr<WsSession>> toAdopt_;   // guarded by mu_
  bool woken_ = false;                                // guarded by mu_: an eventfd write is pending

  // Shard thread only.
  std::unordered_map<WsSession*, std::shared_ptr<WsSession>> live_;
  std::vector<std::shared_ptr<WsSession>> ended_;  // kept until the current batch of events is done
  std::multimap<std::chrono::steady_clock::time_point, std::weak_ptr<WsSession>> timers_;
};

class WsEngine {
 public:
  explicit WsEngine(unsigned shards) {
    for (unsigned i = 0; i < std::max(1u, shards); ++i) {
      shards_.push_back(std::make_shared<WsShard>());
      shards_.back()->start();
    }
  }
  ~WsEngine() { stop(); }
  void stop() {
    for (auto& s : shards_) s->stop();
  }
  const std::shared_ptr<WsShard>& pick() { return shards_[next_.fetch_add(1) % shards_.size()]; }

 private:
  std::vector<std::shared_ptr<WsShard>> shards_;
  std::atomic<unsigned> next_{0};
};

namespace {

// The frames sent on a thread while a WsSendBatch is alive there, per shard.
struct BatchState {
  int depth = 0;
  std::vector<std::pair<WsShard*, std::vector<std::shared_ptr<WsSession>>>> pending;
};
thread_local BatchState batch;

}  // namespace

class WsSession final : public WsConnection, public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(int fd, std::shared_ptr<WsShard> shard, std::shared_ptr<const WsEndpoint> endpoint,
            std::map<std::string, std::string>&& locals, std::string&& input)
      : fd_(fd),
        shard_(std::move(shard)),
        endpoint_(std::move(endpoint)),
        locals_(std::move(locals)),
        id_(nextConnectionId.fetch_add(1)),
        reader_(endpoint_->maxFrameBytes),
        input_(std::move(input)) {}

  ~WsSession() override {
    if (fd_ >= 0) ::close(fd_);
  }

  // Queues the handshake answer; `accepted` says whether it is the 101 (the connection then opens).
  void prepare(std::string answer, bool accepted) {
    accepted_ = accepted;
    Out out;
    out.payload = std::make_shared<const std::string>(std::move(answer));
    out.kind = accepted ? Out::Kind::Raw : Out::Kind::Refusal;
    queue_.push_back(std::move(out));
  }

  // ---- WsConnection ----

  bool sendText(std::string payload, std::string* err) override {
    return sendText(std::make_shared<const std::string>(std::move(payload)), err);
  }

  bool sendText(std::shared_ptr<const std::string> payload, std::string* err) override {
    if (!payload) payload = std::make_shared<const std::string>();
    Out out;
    out.headerSize = static_cast<std::uint8_t>(ws::EncodeHeader(ws::kText, payload->size(), out.header));
    out.payload = std::move(payload);
    return enqueue(std::move(out), err);
  }

  bool sendClose(int code, std::string_view reason, std::string* err) override {
    if (!sendableCloseCode(code)) return fail(err, "websocket: invalid close code " + std::to_string(code));
    return enqueue(closeFrame(code, reason), err);
  }

  const std::map<std::string, std::string>& locals() const override { return locals_; }
  std::uint64_t id() const override { return id_; }

  // ---- shard thread ----

  // Takes the connection over: watches its socket and writes the handshake answer.
  void begin() {
    if (shard_->stopped()) return;
    if (!shard_->watch(this, fd_)) {
      // Out of kernel memory for the epoll set: the connection cannot be served.
      finished_ = true;
      return;
    }
    watched_ = true;
    if (accepted_) {
      opened_ = true;
      if (endpoint_->onOpen) {
        paused_ = true;
        awaitingResume_ = true;
        endpoint_->onOpen(shared_from_this(), resumeCallback());
      }
    } else {
      // A refused handshake: answer and close, read nothing.
      paused_ = true;
    }
    flushNow();
    if (!handshakeWritten_ && !finished_) setDeadline();
    if (!paused_) readNow();
  }

  void onEvents(std::uint32_t events) {
    if (finished_) return;
    if (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) {
      {
        std::lock_guard lock(mu_);
        waitWritable_ = false;
      }
      flushNow();
    }
    if (finished_) return;
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP)) {
      readable_ = true;
      if (!paused_) readNow();
    }
  }

  // The shard stops: the connection ends here without a report, and sends to it fail.
  void abandon() {
    finished_ = true;
    {
      std::lock_guard lock(mu_);
      ended_ = true;
      clearQueueLocked();
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  void resumeNow() {
    if (finished_ || !paused_) return;
    paused_ = false;
    readNow();
  }

  // Called by the shard at a deadline this connection set; only the latest one counts.
  void onDeadline(std::chrono::steady_clock::time_point now) {
    if (finished_ || now < deadline_) return;
    const char* reason;
    if (!handshakeWritten_) {
      // The handshake answer never left: the peer does not read.
      reason = "websocket: handshake timed out";
    } else if (readEnded_ || closeSent_ || closeTimed_) {
      // Our close frame, or the answer to the peer's, never left; or the peer never answered ours.
      reason = "websocket: timed out closing the connection";
    } else {
      return;
    }
    {
      std::lock_guard lock(mu_);
      timeoutReason_ = reason;
    }
    finish(peerClosed_);
  }

  // Writes as much of the queue as the socket takes now.
  void flushNow() {
    bool drop, closing;
    {
      std::lock_guard lock(mu_);
      drop = dropRequested_;
      dropRequested_ = false;
      closing = closeQueued_ && !ended_;
    }
    if (closing && !closeTimed_ && !finished_) {
      // Closing time counts from when our close frame is queued: behind frames the peer does not
      // read, it may never leave.
      closeTimed_ = true;
      setDeadline();
    }
    if (drop) {
      // The reader sees the end and reports it with the reason.
      ::shutdown(fd_, SHUT_RDWR);
      return;
    }
    for (int round = 0; round < 64; ++round) {
      iovec iov[kMaxIov];
      std::uint8_t headers[kMaxIov / 2][ws::kMaxHeaderSize];
      int count = 0, h = 0;
      {
        std::lock_guard lock(mu_);
        flushScheduled_ = false;
        if (finished_ || writeBroken_ || waitWritable_ || head_ == queue_.size()) return;
        std::size_t skip = offset_;
        for (std::size_t i = head_; i < queue_.size() && count + 2 <= kMaxIov; ++i) {
          const Out& out = queue_[i];
          const std::size_t hs = out.headerSize;
          if (skip < hs) {
            // Headers are copied: the queue may grow (and move its entries) while the write runs.
            std::memcpy(headers[h], out.header, hs);
            iov[count++] = iovec{headers[h] + skip, hs - skip};
            ++h;
            skip = 0;
          } else {
            skip -= hs;
          }
          const std::size_t ps = out.payload ? out.payload->size() : 0;
          if (skip < ps) {
            iov[count++] = iovec{const_cast<char*>(out.payload->data()) + skip, ps - skip};
            skip = 0;
          } else {
            skip -= ps;
          }
        }
      }
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = static_cast<std::size_t>(count);
      const ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      const int e = errno;
      bool closeDone = false, handshakeDone = false, refusalDone = false, more = false;
      {
        std::lock_guard lock(mu_);
        if (n < 0) {
          if (e == EAGAIN || e == EWOULDBLOCK) {
            waitWritable_ = true;
            return;
          }
          if (e == EINTR) continue;
          writeBroken_ = true;
          writeError_ = errnoText(e);
          ended_ = true;
          clearQueueLocked();
        } else {
          consumeLocked(static_cast<std::size_t>(n), closeDone, handshakeDone, refusalDone);
          more = head_ < queue_.size();
        }
      }
      if (n < 0) {
        // The peer is gone; the reader sees the end and reports it.
        ::shutdown(fd_, SHUT_RDWR);
        // After the peer's close frame the report keeps its code.
        if (!opened_ || readEnded_) finish(peerClosed_);
        return;
      }
      if (handshakeDone) handshakeWritten_ = true;
      if (refusalDone) return finish(false);
      if (closeDone) {
        closeSent_ = true;
        if (peerClosed_ || protocolFailed_) return finish(peerClosed_);
        // Wait for the peer's close frame, but not forever.
        setDeadline();
      }
      if (!more) return;
    }
    // Still more to write after many rounds: let other connections of the shard go first.
    {
      std::lock_guard lock(mu_);
      if (flushScheduled_) return;
      flushScheduled_ = true;
    }
    shard_->flush(shared_from_this());
  }

 private:
  struct Out {
    enum class Kind : std::uint8_t { Data, Close, Raw, Refusal };
    std::shared_ptr<const std::string> payload;
    std::uint8_t header[ws::kMaxHeaderSize] = {};
    std::uint8_t headerSize = 0;
    Kind kind = Kind::Data;
    std::size_t cost = 0;  // counted in queuedBytes_ while queued (data frames)
    std::size_t size() const { return headerSize + (payload ? payload->size() : 0); }
  };

  void setDeadline() {
    const auto wait =
        endpoint_->handshakeTimeout.count() > 0 ? endpoint_->handshakeTimeout : std::chrono::seconds(30);
    deadline_ = std::chrono::steady_clock::now() + wait;
    shard_->setDeadline(shared_from_this(), deadline_);
  }

  static Out closeFrame(int code, std::string_view reason) {
    Out out;
    auto payload = std::make_shared<const std::string>(closePayload(code, reason));
    out.headerSize = static_cast<std::uint8_t>(ws::EncodeHeader(ws::kClose, payload->size(), out.header));
    out.payload = std::move(payload);
    out.kind = Out::Kind::Close;
    return out;
  }

  std::function<void()> resumeCallback() {
    return [self = shared_from_this()] {
      if (self->awaitingResume_.exchange(false)) self->shard_->resume(self);
    };
  }

  // Appends `out` (mu_ held) or, when a data frame would pass the bound, marks the connection to be
  // dropped and returns false. `flush` says whether the shard has to look at the connection.
  bool pushLocked(Out& out, bool& flush) {
    if (out.kind == Out::Kind::Data) out.cost = out.payload->size() + kEntryCost;
    if (out.kind == Out::Kind::Data && queuedBytes_ + out.cost > endpoint_->maxQueuedBytes) {
      // The peer does not read (its pongs count too): drop it instead of letting the queue grow. The
      // shard clears the queue (a write of it may be in flight there).
      ended_ = true;
      dropReason_ = kErrQueueFull;
      dropRequested_ = true;
      flush = true;
      return false;
    }
    queuedBytes_ += out.cost;
    // A close frame is always handed to the shard, which starts its closing time.
    const bool close = out.kind == Out::Kind::Close;
    if (close) closeQueued_ = true;
    queue_.push_back(std::move(out));
    flush = !waitWritable_ || close;
    return true;
  }

  bool enqueue(Out out, std::string* err) {
    bool schedule = false;
    bool queued;
    {
      std::lock_guard lock(mu_);
      if (ended_) return fail(err, kErrClosed);
      if (closeQueued_) return fail(err, kErrCloseSent);
      bool flush;
      queued = pushLocked(out, flush);
      if (flush && !flushScheduled_) schedule = flushScheduled_ = true;
    }
    if (schedule) scheduleFlush();
    return queued ? true : fail(err, kErrQueueFull);
  }

  // Queues a control frame the reader answers with (pong, the echo of a close, a protocol error's
  // close) and writes at once, on the shard's thread; nothing is added once a close frame is queued.
  void enqueueControl(Out out) {
    bool flush = false;
    {
      std::lock_guard lock(mu_);
      if (ended_ || closeQueued_) return;
      pushLocked(out, flush);
      if (flush) flushScheduled_ = true;
    }
    if (flush) flushNow();
  }

  // Hands the connection to its shard's flush list, or to the batch of this thread.
  void scheduleFlush() {
    auto self = shared_from_this();
    if (batch.depth > 0) {
      for (auto& [shard, list] : batch.pending) {
        if (shard == shard_.get()) {
          list.push_back(std::move(self));
          return;
        }
      }
      batch.pending.emplace_back(shard_.get(), std::vector<std::shared_ptr<WsSession>>{std::move(self)});
      return;
    }
    shard_->flush(std::move(self));
  }

  void consumeLocked(std::size_t n, bool& closeDone, bool& handshakeDone, bool& refusalDone) {
    n += offset_;
    offset_ = 0;
    while (head_ < queue_.size()) {
      Out& out = queue_[head_];
      const std::size_t size = out.size();
      if (n < size) {
        offset_ = n;
        break;
      }
      n -= size;
      queuedBytes_ -= std::min(queuedBytes_, out.cost);
      if (out.kind == Out::Kind::Close) closeDone = true;
      if (out.kind == Out::Kind::Raw) handshakeDone = true;
      if (out.kind == Out::Kind::Refusal) refusalDone = true;
      out.payload.reset();
      ++head_;
    }
    if (head_ == queue_.size()) {
      queue_.clear();
      head_ = 0;
      // A burst can leave a large queue behind; an idle connection keeps a few entries only.
      if (queue_.capacity() > 4) queue_.shrink_to_fit();
    } else if (head_ >= 64 && head_ * 2 >= queue_.size()) {
      queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
  }

  void clearQueueLocked() {
    // The entry being written stays valid until the shard thread is done with it: only the shard
    // thread clears while a write may be in flight, or the write has not been built yet.
    std::vector<Out>().swap(queue_);
    head_ = 0;
    offset_ = 0;
    queuedBytes_ = 0;
  }

  // ---- reading (shard thread) ----

  void readNow() {
    static thread_local std::string buffer(64 * 1024, '\0');
    int reads = 0;
    for (;;) {
      if (finished_ || paused_) return;
      // Bytes already here first: the rest of an earlier read, or what came with the upgrade. Nothing
      // after the peer's close frame is read.
      if (inputAt_ < input_.size() && !readEnded_) {
        // Taken frames only move a position: moving the rest after each of many small frames would
        // cost the square of the bytes kept.
        std::size_t consumed = 0;
        ws::Event event = reader_.next(std::string_view(input_).substr(inputAt_), consumed);
        inputAt_ += consumed;
        if (inputAt_ == input_.size()) {
          input_.clear();
          inputAt_ = 0;
          if (input_.capacity() > kKeptInput) std::string().swap(input_);
        }
        if (event.kind != ws::Event::Kind::NeedMore) {
          handle(std::move(event));
          continue;
        }
      }
      if (readEnded_) return;
      if (!readable_) return;
      if (++reads > kReadsPerTurn) {
        // Read on after what the shard has waiting.
        paused_ = true;
        shard_->resume(shared_from_this());
        return;
      }
      const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n < 0) {
        const int e = errno;
        if (e == EINTR) continue;
        if (e == EAGAIN || e == EWOULDBLOCK) {
          readable_ = false;
          return;
        }
        readError_ = errnoText(e);
        return finish(false);
      }
      if (n == 0) {
        readError_ = "End of file";
        return finish(false);
      }
      std::string_view data(buffer.data(), static_cast<std::size_t>(n));
      if (inputAt_ < input_.size()) {
        input_.erase(0, inputAt_);
        inputAt_ = 0;
        input_.append(data);
        continue;
      }
      // Frames that arrived whole are taken straight from the shard's buffer.
      while (!data.empty() && !paused_ && !finished_ && !readEnded_) {
        std::size_t consumed = 0;
        ws::Event event = reader_.next(data, consumed);
        data.remove_prefix(consumed);
        if (event.kind == ws::Event::Kind::NeedMore) break;
        handle(std::move(event));
      }
      if (!readEnded_ && !finished_) {
        input_.assign(data);
        inputAt_ = 0;
      }
    }
  }

  void handle(ws::Event event) {
    using Kind = ws::Event::Kind;
    switch (event.kind) {
      case Kind::NeedMore:
        return;
      case Kind::Text:
      case Kind::Binary: {
        // Messages are handed on until the peer's close frame, also after ours was queued: what a
        // closing connection still sends is for the application to ignore.
        paused_ = true;
        awaitingResume_ = true;
        if (event.kind == Kind::Text && endpoint_->onText) {
          endpoint_->onText(shared_from_this(), std::move(event.payload), resumeCallback());
        } else if (event.kind == Kind::Binary && endpoint_->onBinary) {
          endpoint_->onBinary(shared_from_this(), event.payload.size(), resumeCallback());
        } else {
          awaitingResume_ = false;
          paused_ = false;
        }
        return;
      }
      case Kind::Ping: {
        Out out;
        auto payload = std::make_shared<const std::string>(std::move(event.payload));
        out.headerSize = static_cast<std::uint8_t>(ws::EncodeHeader(ws::kPong, payload->size(), out.header));
        out.payload = std::move(payload);
        out.kind = Out::Kind::Data;
        enqueueControl(std::move(out));
        return;
      }
      case Kind::Pong:
        return;
      case Kind::Close: {
        readEnded_ = true;
        peerClosed_ = true;
        peerCode_ = event.closeCode;
        peerReason_ = std::move(event.payload);
        if (closeSent_) return finish(true);
        bool queued;
        {
          std::lock_guard lock(mu_);
          queued = closeQueued_ && !ended_;
        }
        // Our own close frame is on its way and completes the handshake; otherwise echo the code.
        if (!queued) enqueueControl(closeFrame(peerCode_, {}));
        if (finished_) return;
        bool pending;
        {
          std::lock_guard lock(mu_);
          pending = closeQueued_ && !ended_ && !writeBroken_;
        }
        if (!pending) return finish(true);
        setDeadline();
        return;
      }
      case Kind::Error: {
        readEnded_ = true;
        protocolFailed_ = true;
        readError_ = std::move(event.payload);
        bool queued;
        {
          std::lock_guard lock(mu_);
          queued = closeQueued_;
        }
        if (!queued) enqueueControl(closeFrame(event.closeCode, {}));
        if (finished_) return;
        if (closeSent_) return finish(false);
        bool pending;
        {
          std::lock_guard lock(mu_);
          pending = closeQueued_ && !ended_ && !writeBroken_;
        }
        if (!pending) return finish(false);
        // Wait for the close frame to leave (bounded by a deadline), then drop.
        setDeadline();
        return;
      }
    }
  }

  void finish(bool peerClosed) {
    if (finished_) return;
    finished_ = true;
    {
      std::lock_guard lock(mu_);
      ended_ = true;
      clearQueueLocked();
    }
    if (opened_ && endpoint_->onClose) {
      WsCloseInfo info;
      if (peerClosed) {
        info.code = peerCode_;
        info.reason = peerReason_;
        info.error = closeText(info.code, info.reason);
      } else {
        info.code = kCloseAbnormal;
        if (!dropReason_.empty()) {
          info.error = dropReason_;
        } else if (!timeoutReason_.empty()) {
          info.error = timeoutReason_;
        } else if (!readError_.empty()) {
          info.error = readError_;
        } else if (!writeError_.empty()) {
          info.error = writeError_;
        } else {
          info.error = kErrClosed;
        }
      }
      endpoint_->onClose(shared_from_this(), std::move(info));
    }
    if (watched_) shard_->forget(this, fd_);
    ::close(fd_);
    fd_ = -1;
  }

  int fd_;
  const std::shared_ptr<WsShard> shard_;
  const std::shared_ptr<const WsEndpoint> endpoint_;
  const std::map<std::string, std::string> locals_;
  const std::uint64_t id_;

  // Shard thread only.
  ws::FrameReader reader_;
  std::string input_;        // received bytes; those from inputAt_ on are not yet taken by the reader
  std::size_t inputAt_ = 0;
  std::atomic<bool> awaitingResume_{false};
  bool accepted_ = false;
  bool watched_ = false;
  bool opened_ = false;
  bool paused_ = false;
  bool readable_ = true;
  bool readEnded_ = false;
  bool finished_ = false;
  bool handshakeWritten_ = false;
  bool closeSent_ = false;
  bool closeTimed_ = false;  // the closing time of a queued close frame runs
  bool peerClosed_ = false;
  bool protocolFailed_ = false;
  int peerCode_ = kCloseNoStatus;
  std::string peerReason_;
  std::string readError_;
  std::string writeError_;
  std::chrono::steady_clock::time_point deadline_{};

  std::mutex mu_;
  std::vector<Out> queue_;      // guarded by mu_; entries before head_ are written
  std::size_t head_ = 0;        // guarded by mu_
  std::size_t offset_ = 0;      // guarded by mu_; bytes of queue_[head_] already written
  std::size_t queuedBytes_ = 0;  // guarded by mu_; what the queued data frames cost
  bool flushScheduled_ = false;  // guarded by mu_; the shard will flush this connection
  bool waitWritable_ = false;    // guarded by mu_; the socket is full, EPOLLOUT resumes writing
  bool closeQueued_ = false;     // guarded by mu_
  bool ended_ = false;           // guarded by mu_; sends fail once set
  bool writeBroken_ = false;     // guarded by mu_
  bool dropRequested_ = false;   // guarded by mu_
  std::string dropReason_;       // guarded by mu_ until ended_ is set, fixed afterwards
  std::string timeoutReason_;    // guarded by mu_
};

// ---- WsShard -------------------------------------------------------------------------------------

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
  std::uint64_t one = 1;
  [[maybe_unused]] auto w = ::write(evfd_, &one, sizeof one);
  thread_.join();
}

void WsShard::wake() {
  std::uint64_t one = 1;
  [[maybe_unused]] auto w = ::write(evfd_, &one, sizeof one);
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

bool WsShard::watch(WsSession* session, int fd) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.ptr = session;
  if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) return false;
  live_.emplace(session, session->shared_from_this());
  return true;
}

void WsShard::forget(WsSession* session, int fd) {
  ::epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
  auto it = live_.find(session);
  if (it == live_.end()) return;
  ended_.push_back(std::move(it->second));
  live_.erase(it);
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
  {
    std::lock_guard lock(mu_);
    woken_ = false;
    adopt.swap(toAdopt_);
    resume.swap(toResume_);
    flush.swap(toFlush_);
  }
  for (auto& s : adopt) guarded([&] { s->begin(); });
  for (auto& s : flush) guarded([&] { s->flushNow(); });
  for (auto& s : resume) guarded([&] { s->resumeNow(); });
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
      guarded([&] { session->onEvents(events[i].events); });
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

namespace detail {

std::shared_ptr<WsEngine> MakeWsEngine(unsigned shards) { return std::make_shared<WsEngine>(shards); }

void StopWsEngine(WsEngine& engine) { engine.stop(); }

// Takes over an upgraded connection: `fd` is the socket (now ours), `input` what the peer sent after
// the upgrade request. A request without a usable key or with another protocol version is answered
// here and closed.
void StartWebSocketSession(WsEngine& engine, int fd, std::string_view key, std::string_view version,
                           std::string input, std::shared_ptr<const WsEndpoint> endpoint,
                           std::map<std::string, std::string>&& locals) {
  std::string answer;
  bool accepted = false;
  if (version != "13") {
    answer =
        "HTTP/1.1 426 Upgrade Required\r\nSec-WebSocket-Version: 13\r\nContent-Length: 0\r\n"
        "Connection: close\r\n\r\n";
  } else if (!ws::ValidClientKey(key)) {
    answer = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  } else {
    answer =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
        ws::AcceptKey(key) + "\r\nVary: Origin\r\nAccess-Control-Allow-Origin: *\r\n\r\n";
    accepted = true;
  }
  const auto& shard = engine.pick();
  auto session = std::make_shared<WsSession>(fd, shard, std::move(endpoint), std::move(locals), std::move(input));
  session->prepare(std::move(answer), accepted);
  shard->adopt(std::move(session));
}

}  // namespace detail
}  // namespace platform::http
