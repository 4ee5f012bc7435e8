// A connection's reads, writes and close handshake. Other threads only append to the queue (under mu_)
// and hand the connection to its shard for a flush; the shard thread does every socket call, so the
// socket is never touched by two threads and is closed only there.
#include "platform/ws_session.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "base/utf8.hpp"
#include "platform/http_metrics.hpp"
#include "platform/ws_shard.hpp"
#include "platform/wsbatch.hpp"

namespace platform::http::detail {
namespace {

std::atomic<std::uint64_t> nextConnectionId{1};

constexpr const char* kErrClosed = "websocket: connection closed";
constexpr const char* kErrCloseSent = "websocket: close sent";
constexpr const char* kErrQueueFull = "websocket: write queue full";
constexpr const char* kErrHandshakeTimeout = "websocket: handshake timed out";
constexpr const char* kErrCloseTimeout = "websocket: timed out closing the connection";
constexpr const char* kErrMessageTimeout = "websocket: message not completed in time";

// A buffer of kept input (an unfinished frame header or control frame, or what was read behind a message
// the application has not taken yet) above this is given back once its bytes are taken.
constexpr std::size_t kKeptInput = 4 * 1024;
// Reads of one connection in a row before the other connections of its shard get their turn: a peer
// that streams control frames never pauses its reader.
constexpr int kReadsPerTurn = 16;
// Gathered writes of one connection in a row before the others of its shard get their turn.
constexpr int kWriteRounds = 64;

bool readsIn(WsState s) {
  switch (s) {
    case WsState::Open:
    case WsState::CloseQueued:
    case WsState::Closing:
    case WsState::CloseSent:
    case WsState::Dropping:
    case WsState::ShutDown:
      return true;
    default:
      return false;
  }
}

bool writesIn(WsState s) {
  return s != WsState::Adopted && s != WsState::Dropping && s != WsState::ShutDown && s != WsState::Ended;
}

// States in which a deadline ends the connection as not closed in time.
bool closingIn(WsState s) {
  return s == WsState::Closing || s == WsState::CloseSent || s == WsState::PeerClosed || s == WsState::Failed ||
         s == WsState::ShutDown;
}

// Why a send fails in `s`, or nullptr when it may queue; `overflowed` when the queue passed its bound.
const char* sendRefusal(WsState s, bool overflowed) {
  switch (s) {
    case WsState::Open:
      return nullptr;
    case WsState::CloseQueued:
    case WsState::Closing:
    case WsState::CloseSent:
    case WsState::PeerClosed:
    case WsState::Failed:
      return kErrCloseSent;
    default:
      // A connection dropped for its full queue says so: a batched send learns of the overflow only
      // from the sends after it.
      return overflowed ? kErrQueueFull : kErrClosed;
  }
}

// The bytes that say whether a connection takes text frames (WsRoute::sendable), in blocks shared by
// every connection of the process and reused as connections come and go. A fan-out reads one per
// receiver: packed 64 to a cache line and written only when a connection opens or stops taking frames,
// they stay in the sender's cache, where the connection's own record, which its shard thread writes
// with every frame, would cost a miss per receiver.
class SendableCells {
 public:
  std::atomic<std::uint8_t>* take() {
    std::lock_guard lock(mu_);
    if (free_.empty()) {
      blocks_.push_back(std::make_unique<std::atomic<std::uint8_t>[]>(kBlock));
      std::atomic<std::uint8_t>* block = blocks_.back().get();
      for (std::size_t i = kBlock; i-- > 0;) free_.push_back(block + i);
    }
    auto* cell = free_.back();
    free_.pop_back();
    return cell;
  }
  void give(std::atomic<std::uint8_t>* cell) {
    cell->store(0, std::memory_order_relaxed);
    std::lock_guard lock(mu_);
    free_.push_back(cell);
  }

 private:
  static constexpr std::size_t kBlock = 4096;
  std::mutex mu_;
  std::vector<std::unique_ptr<std::atomic<std::uint8_t>[]>> blocks_;  // guarded by mu_; never freed
  std::vector<std::atomic<std::uint8_t>*> free_;                      // guarded by mu_
};

// Never destroyed: connections may outlive the statics at exit.
SendableCells& sendableCells() {
  static auto* cells = new SendableCells;
  return *cells;
}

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

std::unexpected<base::Error> refused(std::string text) { return base::Fail(base::ErrorKind::Internal, std::move(text)); }

std::shared_ptr<const std::string> closePayload(int code, std::string_view reason) {
  auto payload = std::make_shared<std::string>();
  if (code == kCloseNoStatus) return payload;
  payload->push_back(static_cast<char>((code >> 8) & 0xff));
  payload->push_back(static_cast<char>(code & 0xff));
  // A close frame's payload is at most 125 bytes: the code and up to 123 bytes of reason. A longer
  // reason is cut before a character, not inside one: the peer refuses a reason that is not UTF-8.
  payload->append(structs::TruncateUtf8(reason, 123));
  return payload;
}

}  // namespace

bool WsTransitionAllowed(WsState from, WsState to) {
  using S = WsState;
  switch (from) {
    case S::Adopted:
      return to == S::Open || to == S::Refusing || to == S::Ended;
    case S::Refusing:
      return to == S::Ended;
    case S::Open:
      return to == S::CloseQueued || to == S::Dropping || to == S::PeerClosed || to == S::Failed ||
             to == S::ShutDown || to == S::Ended;
    case S::CloseQueued:
      return to == S::Closing || to == S::PeerClosed || to == S::Failed || to == S::ShutDown || to == S::Ended;
    case S::Closing:
      return to == S::CloseSent || to == S::PeerClosed || to == S::Failed || to == S::ShutDown || to == S::Ended;
    case S::CloseSent:
    case S::Dropping:
      return to == S::ShutDown || to == S::Ended;
    case S::PeerClosed:
    case S::Failed:
    case S::ShutDown:
      return to == S::Ended;
    case S::Ended:
      return false;
  }
  return false;
}

WsSession::WsSession(int fd, std::shared_ptr<WsShard> shard, std::shared_ptr<const WsEndpoint> endpoint,
                     std::shared_ptr<ws::HeldBytes> held, std::map<std::string, std::string>&& locals,
                     std::string&& input, std::string&& answer, bool accepted, ConnectionSlot slot)
    : fd_(fd),
      id_(nextConnectionId.fetch_add(1)),
      sendable_(sendableCells().take()),
      shard_(std::move(shard)),
      slot_(std::move(slot)),
      endpoint_(std::move(endpoint)),
      locals_(std::move(locals)),
      accepted_(accepted),
      ignored_(endpoint_->ignoreWithoutLocals && locals_.empty()),
      reader_(endpoint_->maxMessageBytes, std::move(held)),
      input_(std::move(input)),
      queue_(endpoint_->maxQueuedBytes) {
  queue_.pushAnswer(std::move(answer));
  // Nothing such a peer sends is for the application: it only waits for the application's close frame.
  if (ignored_) reader_.discard();
}

WsSession::~WsSession() {
  if (fd_ >= 0) ::close(fd_);
  sendableCells().give(sendable_);
}

void WsSession::moveToLocked(WsState to) {
  assert(WsTransitionAllowed(state(), to) && "WebSocket connection state move not in the table");
  state_.store(to, std::memory_order_release);
  sendable_->store(to == WsState::Open ? 1 : 0, std::memory_order_release);
}

void WsSession::dropLocked() {
  // The peer does not read (its pongs count too): drop it instead of letting the queue grow. The
  // shard shuts the socket down (a write of the queue may be in flight there).
  // The overflow first: a sender that reads the new state without the lock must find it set.
  overflowed_.store(true, std::memory_order_relaxed);
  moveToLocked(WsState::Dropping);
  if (!endReason_) endReason_ = kErrQueueFull;
  wsCounters().drop(WsDrop::QueueFull);
}

const char* WsSession::refusal() const { return sendRefusal(state(), overflowed_.load(std::memory_order_relaxed)); }

// ---- sending (any thread) ------------------------------------------------------------------------

base::Result<> WsSession::sendText(std::string payload) {
  return enqueue(std::make_shared<const std::string>(std::move(payload)), false);
}

base::Result<> WsSession::sendText(const std::shared_ptr<const std::string>& payload) { return enqueue(payload, false); }

base::Result<> WsSession::sendClose(int code, std::string_view reason) {
  if (!sendableCloseCode(code)) return refused("websocket: invalid close code " + std::to_string(code));
  return enqueue(closePayload(code, reason), true);
}

base::Result<> WsSession::enqueue(const std::shared_ptr<const std::string>& payload, bool close) {
  // Within a batch the frame goes to the shard with the batch; outside one it goes there too while this
  // thread's earlier frames to the shard are still on their way, so that it does not overtake them.
  if (InSendBatch() || HandedOverUnapplied(*shard_)) return enqueueDeferred(payload, close);
  bool schedule = false;
  bool queued = true;
  {
    std::lock_guard lock(mu_);
    if (const char* why = refusal()) return refused(why);
    bool flush;
    if (close) {
      queue_.pushClose(payload);
      moveToLocked(WsState::CloseQueued);
      // A close frame is always handed to the shard, which starts its closing time.
      flush = true;
    } else if (queue_.pushData(ws::kText, payload)) {
      flush = !waitWritable_;
    } else {
      dropLocked();
      queued = false;
      flush = true;
    }
    if (flush && !flushScheduled_) schedule = flushScheduled_ = true;
  }
  if (schedule) shard_->flushSoon(shared_from_this());
  if (!queued) return refused(kErrQueueFull);
  return {};
}

// A fan-out takes no lock of its receivers: the state is read as it is, and the shard, which appends the
// frame later, checks again. A close frame takes the lock: from this call on every send must fail, while
// the frames sent before it, still in batches, must go out before it.
base::Result<> WsSession::enqueueDeferred(const std::shared_ptr<const std::string>& payload, bool close) {
  if (close) {
    std::lock_guard lock(mu_);
    if (const char* why = refusal()) return refused(why);
    moveToLocked(WsState::CloseQueued);
    closeDeferred_ = true;
  } else if (const char* why = refusal()) {
    return refused(why);
  }
  WsSendBatch one;  // a batch of its own outside one
  AddToSendBatch(shard_, this, id_, payload, close);
  return {};
}

// ---- shard thread --------------------------------------------------------------------------------

bool WsSession::append(const std::shared_ptr<const std::string>& payload, bool close) {
  std::lock_guard lock(mu_);
  const WsState now = state();
  bool flush;
  if (close) {
    if (!closeDeferred_) return false;
    closeDeferred_ = false;
    // After a failed write or a drop nothing more is written; otherwise the close frame completes the
    // closing the send began (also when the peer's close frame came first and waits for it).
    if (now == WsState::ShutDown || now == WsState::Ended) return false;
    queue_.pushClose(payload);
    flush = true;
  } else {
    const bool closingLater = closeDeferred_ && (now == WsState::CloseQueued || now == WsState::Closing);
    if (now != WsState::Open && !closingLater) return false;
    if (queue_.pushData(ws::kText, payload)) {
      flush = !waitWritable_;
    } else if (now == WsState::Open) {
      dropLocked();
      flush = true;
    } else {
      return false;
    }
  }
  if (!flush || flushScheduled_) return false;
  flushScheduled_ = true;
  return true;
}

void WsSession::begin() {
  if (shard_->stopped()) return;
  if (!shard_->watch(this, fd_)) {
    // Out of kernel memory for the epoll set: the connection cannot be served.
    std::lock_guard lock(mu_);
    moveToLocked(WsState::Ended);
    return;
  }
  {
    std::lock_guard lock(mu_);
    moveToLocked(accepted_ ? WsState::Open : WsState::Refusing);
  }
  if (accepted_) wsCounters().opened.add();
  if (accepted_ && endpoint_->onOpen) {
    hold_.store(ReadHold::AwaitingNext);
    endpoint_->onOpen(shared_from_this(), resumeCallback());
  }
  flushNow();
  bool answerPending;
  {
    std::lock_guard lock(mu_);
    answerPending = queue_.answerPending();
  }
  if (answerPending && state() != WsState::Ended) {
    setDeadline(endpoint_->handshakeTimeout.count() > 0 ? endpoint_->handshakeTimeout : std::chrono::seconds(30));
  }
  readNow();
}

void WsSession::onEvents(bool writable, bool readable) {
  if (state() == WsState::Ended) return;
  if (writable) {
    {
      std::lock_guard lock(mu_);
      waitWritable_ = false;
    }
    flushNow();
  }
  if (state() == WsState::Ended) return;
  if (readable) {
    readable_ = true;
    readNow();
  }
}

void WsSession::abandon() {
  reader_.discard();
  {
    std::lock_guard lock(mu_);
    if (state() != WsState::Ended) moveToLocked(WsState::Ended);
    queue_.clear();
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  slot_.reset();
}

void WsSession::resumeNow() {
  if (state() == WsState::Ended || hold_.load() != ReadHold::ResumePosted) return;
  hold_.store(ReadHold::Reading);
  readNow();
}

void WsSession::onDeadline(std::chrono::steady_clock::time_point now) {
  if (state() == WsState::Ended) return;
  if (messageTimerAt_ != std::chrono::steady_clock::time_point{} && now >= messageTimerAt_) {
    messageTimerAt_ = {};
    if (messageDue_ != std::chrono::steady_clock::time_point{}) {
      if (now >= messageDue_) {
        // The peer started a message and did not finish it in time: what it holds goes now.
        stopKeeping();
        wsCounters().drop(WsDrop::MessageTimeout);
        return onProtocolError(ws::kClosePolicyViolation, kErrMessageTimeout);
      }
      // A later message than the one the timer was armed for: one timer per connection at a time.
      messageTimerAt_ = messageDue_;
      shard_->setDeadline(shared_from_this(), messageTimerAt_);
    }
  }
  if (now < deadline_) return;
  const char* reason;
  {
    std::lock_guard lock(mu_);
    if (queue_.answerPending()) {
      // The handshake answer never left: the peer does not read.
      reason = kErrHandshakeTimeout;
    } else if (closingIn(state())) {
      // Our close frame, or the answer to the peer's, never left; or the peer never answered ours.
      reason = kErrCloseTimeout;
    } else {
      return;
    }
    if (!endReason_) endReason_ = reason;
  }
  wsCounters().drop(reason == kErrHandshakeTimeout ? WsDrop::HandshakeTimeout : WsDrop::CloseTimeout);
  finish(state() == WsState::PeerClosed);
}

void WsSession::setDeadline(std::chrono::seconds wait) {
  deadline_ = std::chrono::steady_clock::now() + wait;
  shard_->setDeadline(shared_from_this(), deadline_);
}

std::chrono::seconds WsSession::closeWait() const {
  const auto wait = ignored_ ? endpoint_->ignoredCloseTimeout : endpoint_->handshakeTimeout;
  return wait.count() > 0 ? wait : std::chrono::seconds(30);
}

void WsSession::stopKeeping() {
  reader_.discard();
  messageDue_ = {};
}

void WsSession::trackMessage() {
  if (!reader_.midMessage()) {
    messageDue_ = {};
    return;
  }
  if (messageDue_ != std::chrono::steady_clock::time_point{}) return;
  const auto wait = endpoint_->messageTimeout.count() > 0 ? endpoint_->messageTimeout : std::chrono::seconds(10);
  messageDue_ = std::chrono::steady_clock::now() + wait;
  // A timer armed for an earlier message comes first and re-arms itself for this one.
  if (messageTimerAt_ == std::chrono::steady_clock::time_point{}) {
    messageTimerAt_ = messageDue_;
    shard_->setDeadline(shared_from_this(), messageTimerAt_);
  }
}

std::function<void()> WsSession::resumeCallback() {
  return [self = shared_from_this()] {
    ReadHold expected = ReadHold::AwaitingNext;
    if (self->hold_.compare_exchange_strong(expected, ReadHold::ResumePosted)) self->shard_->resume(self);
  };
}

// ---- writing (shard thread) ----------------------------------------------------------------------

void WsSession::flushNow() {
  for (int round = 0; round < kWriteRounds; ++round) {
    WsOutQueue::Gathered out;
    bool startClosing = false, shutDown = false;
    {
      std::lock_guard lock(mu_);
      flushScheduled_ = false;
      if (state() == WsState::CloseQueued) {
        // Closing time counts from when our close frame is queued: behind frames the peer does not
        // read, it may never leave.
        moveToLocked(WsState::Closing);
        startClosing = true;
      } else if (state() == WsState::Dropping) {
        moveToLocked(WsState::ShutDown);
        queue_.clear();
        shutDown = true;
      }
      if (writesIn(state()) && !waitWritable_) queue_.gather(out);
    }
    if (startClosing || shutDown) {
      // A connection that was sent a close frame, or is being dropped, keeps nothing it is sent.
      stopKeeping();
    }
    if (startClosing) setDeadline(closeWait());
    if (shutDown) {
      // The reader sees the end and reports it with the reason.
      ::shutdown(fd_, SHUT_RDWR);
      return;
    }
    if (out.count == 0) return;
    msghdr msg{};
    msg.msg_iov = out.iov;
    msg.msg_iovlen = static_cast<std::size_t>(out.count);
    const ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      const int e = errno;
      if (e == EINTR) continue;
      if (e == EAGAIN || e == EWOULDBLOCK) {
        std::lock_guard lock(mu_);
        waitWritable_ = true;
        return;
      }
      return writeFailed(e);
    }
    wsCounters().bytesSent.add(static_cast<std::uint64_t>(n));
    WsOutQueue::Written written;
    bool more;
    WsState now;
    {
      std::lock_guard lock(mu_);
      written = queue_.consume(static_cast<std::size_t>(n));
      more = !queue_.empty();
      if (written.close && state() == WsState::Closing) moveToLocked(WsState::CloseSent);
      now = state();
    }
    if (written.frames > 0) wsCounters().framesSent.add(written.frames);
    if (written.answer && now == WsState::Refusing) return finish(false);
    if (written.close) {
      if (now == WsState::PeerClosed) return finish(true);
      if (now == WsState::Failed) return finish(false);
      // Wait for the peer's close frame, but not forever.
      setDeadline(closeWait());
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

void WsSession::writeFailed(int error) {
  WsState was;
  {
    std::lock_guard lock(mu_);
    writeErrno_ = error;
    queue_.clear();
    was = state();
    if (WsTransitionAllowed(was, WsState::ShutDown)) moveToLocked(WsState::ShutDown);
  }
  // The peer is gone; the reader sees the end and reports it.
  ::shutdown(fd_, SHUT_RDWR);
  // Without a reader (a refusal, or after the peer's close frame or a protocol error) it ends here;
  // after the peer's close frame the report keeps its code.
  if (was == WsState::Refusing || was == WsState::Failed) return finish(false);
  if (was == WsState::PeerClosed) return finish(true);
}

// ---- reading (shard thread) ----------------------------------------------------------------------

bool WsSession::canRead() const { return readsIn(state()) && hold_.load() == ReadHold::Reading; }

void WsSession::readNow() {
  static thread_local std::string buffer(64 * 1024, '\0');
  int reads = 0;
  for (;;) {
    if (!canRead()) return;
    // A close frame queued by a sender since the last read: what comes now is read and dropped.
    if (!reader_.discarding() && state() != WsState::Open) stopKeeping();
    // Bytes already here first: the rest of an earlier read, or what came with the upgrade.
    if (inputAt_ < input_.size()) {
      // Taken frames only move a position: moving the rest after each of many small frames would
      // cost the square of the bytes kept.
      std::size_t consumed = 0;
      ws::Event event = reader_.next(std::string_view(input_).substr(inputAt_), consumed);
      trackMessage();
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
    if (!readable_) return;
    if (++reads > kReadsPerTurn) {
      // Read on after what the shard has waiting.
      hold_.store(ReadHold::ResumePosted);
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
      readError_ = std::strerror(e);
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
    while (!data.empty() && canRead()) {
      std::size_t consumed = 0;
      ws::Event event = reader_.next(data, consumed);
      trackMessage();
      data.remove_prefix(consumed);
      if (event.kind == ws::Event::Kind::NeedMore) break;
      handle(std::move(event));
    }
    // The rest waits for more bytes, or for the application's next; after the end it is dropped.
    if (readsIn(state())) {
      input_.assign(data);
      inputAt_ = 0;
    }
  }
}

void WsSession::handle(ws::Event event) {
  using Kind = ws::Event::Kind;
  switch (event.kind) {
    case Kind::NeedMore:
    case Kind::Pong:
      return;
    case Kind::Text:
    case Kind::Binary:
      // Only in Open: once our close frame is queued the reader drops messages (a sender may have
      // queued it since this one was read; the application ignores what a closing connection sends).
      hold_.store(ReadHold::AwaitingNext);
      if (event.kind == Kind::Text && endpoint_->onText) {
        endpoint_->onText(shared_from_this(), std::move(event.payload), resumeCallback());
      } else if (event.kind == Kind::Binary && endpoint_->onBinary) {
        endpoint_->onBinary(shared_from_this(), event.payload.size(), resumeCallback());
      } else {
        hold_.store(ReadHold::Reading);
      }
      return;
    case Kind::Ping:
      return onPing(std::move(event.payload));
    case Kind::Close:
      return onPeerClose(event.closeCode, std::move(event.payload));
    case Kind::Error:
      wsCounters().drop(WsDrop::ProtocolError);
      return onProtocolError(event.closeCode, std::move(event.payload));
  }
}

void WsSession::onPing(std::string payload) {
  bool flush = false;
  {
    std::lock_guard lock(mu_);
    // Nothing is added once a close frame is queued or the connection is being dropped.
    if (state() != WsState::Open) return;
    if (queue_.pushData(ws::kPong, std::make_shared<const std::string>(std::move(payload)))) {
      flush = !waitWritable_;
    } else {
      dropLocked();
      flush = true;
    }
    if (flush) flushScheduled_ = true;
  }
  if (flush) flushNow();
}

void WsSession::onPeerClose(int code, std::string reason) {
  // Nothing is read after the peer's close frame: a message it left unfinished goes now.
  stopKeeping();
  peerCode_ = code;
  peerReason_ = std::move(reason);
  bool echo = false, over = false;
  {
    std::lock_guard lock(mu_);
    switch (state()) {
      case WsState::Open:
        // Echo the code; it completes the close handshake once written.
        queue_.pushClose(closePayload(peerCode_, {}));
        moveToLocked(WsState::PeerClosed);
        echo = flushScheduled_ = true;
        break;
      case WsState::CloseQueued:
      case WsState::Closing:
        // Our own close frame is on its way and completes the handshake.
        moveToLocked(WsState::PeerClosed);
        break;
      default:
        // Our close frame is written, or nothing more can be: the handshake is over.
        over = true;
        break;
    }
  }
  if (over) return finish(true);
  if (echo) flushNow();
  if (state() == WsState::PeerClosed) setDeadline(closeWait());
}

void WsSession::onProtocolError(int code, std::string why) {
  readError_ = std::move(why);
  bool answer = false, over = false;
  {
    std::lock_guard lock(mu_);
    switch (state()) {
      case WsState::Open:
        queue_.pushClose(closePayload(code, {}));
        moveToLocked(WsState::Failed);
        answer = flushScheduled_ = true;
        break;
      case WsState::CloseQueued:
      case WsState::Closing:
        moveToLocked(WsState::Failed);
        break;
      default:
        over = true;
        break;
    }
  }
  if (over) return finish(false);
  // Wait for the close frame to leave (bounded by the deadline), then drop.
  if (answer) flushNow();
  if (state() == WsState::Failed) setDeadline(closeWait());
}

void WsSession::finish(bool peerClosed) {
  stopKeeping();
  const char* endReason;
  {
    std::lock_guard lock(mu_);
    if (state() == WsState::Ended) return;
    moveToLocked(WsState::Ended);
    queue_.clear();
    endReason = endReason_;
  }
  // The socket goes even when onClose throws.
  struct Release {
    WsSession* session;
    ~Release() { session->release(); }
  } release{this};
  if (accepted_ && endpoint_->onClose) {
    WsCloseInfo info;
    if (peerClosed) {
      info.code = peerCode_;
      info.reason = peerReason_;
      info.error = closeText(info.code, info.reason);
    } else {
      info.code = kCloseAbnormal;
      if (endReason) {
        info.error = endReason;
      } else if (!readError_.empty()) {
        info.error = readError_;
      } else if (writeErrno_ != 0) {
        info.error = std::strerror(writeErrno_);
      } else {
        info.error = kErrClosed;
      }
    }
    endpoint_->onClose(shared_from_this(), std::move(info));
  }
}

void WsSession::release() {
  if (fd_ < 0) return;
  shard_->forget(this, fd_);
  ::close(fd_);
  fd_ = -1;
  slot_.reset();
}

}  // namespace platform::http::detail
