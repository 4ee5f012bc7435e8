// One upgraded WebSocket connection, owned by one shard: its life as one state with written
// transitions, the reader that hands on one message at a time, and the outbound queue that any thread
// may append to and only the shard writes from. An idle connection holds no buffers: reads go into the
// shard thread's buffer; what is kept here is an unfinished message (bounded per message, in time and,
// over all connections, by the engine's HeldBytes), a frame header or control frame not yet complete,
// and the bytes read behind a message that the application has not taken yet.
// Platform-internal: included by src/platform/*.cpp only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/connection_slots.hpp"
#include "platform/http.hpp"
#include "platform/ws_outqueue.hpp"
#include "platform/wsproto.hpp"

namespace platform::http::detail {

class WsShard;

// Where a connection is in its life. "Sender" is any thread that calls sendText/sendClose (or the
// reader queueing a pong); every other move is made on the shard thread.
//
//   from                        to            by      when
//   Adopted                     Open          shard   it takes over an accepted handshake (onOpen runs)
//   Adopted                     Refusing      shard   it takes over a refused handshake
//   Adopted                     Ended         shard   the socket cannot join the epoll set
//   Refusing                    Ended         shard   the refusal is written, its write fails, or it times out
//   Open                        CloseQueued   sender  sendClose queues our close frame
//   Open                        Dropping      sender  a text or pong would take the queue over its bound
//   CloseQueued                 Closing       shard   a flush sees our close frame and starts the closing time
//   Closing                     CloseSent     shard   our close frame is written
//   Open                        PeerClosed    shard   the peer's close frame; the echo of its code is queued
//   CloseQueued, Closing        PeerClosed    shard   the peer's close frame; our own close frame answers it
//   Open                        Failed        shard   the peer broke the protocol; our close frame is queued
//   CloseQueued, Closing        Failed        shard   the same with our close frame already queued
//   Open, CloseQueued, Closing,
//     CloseSent, Dropping       ShutDown      shard   a write fails, or a flush finds the queue over its bound
//   any but Ended               Ended         shard   the reader sees the end, the close handshake completes,
//                                                     a deadline passes, or the shard stops
//
// Reading runs in Open, CloseQueued, Closing, CloseSent, Dropping and ShutDown. Messages are handed on
// in Open only; in the other reading states (and from the start on a connection admitted without values
// when the endpoint says so) frames are read and dropped, keeping nothing, until the peer's close frame.
// Sends succeed in Open only. The close deadline (WsEndpoint::handshakeTimeout, or ignoredCloseTimeout)
// covers the handshake answer while it is queued, and the closing states Closing, CloseSent,
// PeerClosed, Failed and ShutDown; the message deadline (WsEndpoint::messageTimeout) an unfinished
// inbound message in Open.
enum class WsState : std::uint8_t {
  Adopted,      // handed to a shard with its handshake answer queued; not taken over yet
  Refusing,     // a refused handshake: its answer is written, nothing is read, then it ends unreported
  Open,         // the 101 is queued or written; frames flow both ways
  CloseQueued,  // our close frame is queued by a sender; the shard has not started the closing time
  Closing,      // our close frame is queued and the closing time runs
  CloseSent,    // our close frame is written; reading goes on until the peer's close frame
  PeerClosed,   // the peer's close frame arrived and our close frame is still queued; nothing is read
  Failed,       // the peer broke the protocol and our close frame is still queued; nothing is read
  Dropping,     // the queue passed its bound; the shard shuts the socket down
  ShutDown,     // nothing more is written (queue over its bound, or a write failed); the reader reports
  Ended,        // reported to onClose (when it opened), socket closed; sends fail
};

// True when the table above lets a connection in `from` move to `to`.
bool WsTransitionAllowed(WsState from, WsState to);

class WsSession final : public WsConnection, public std::enable_shared_from_this<WsSession> {
 public:
  // `answer` is the handshake answer to write first, `accepted` whether it is the 101; `input` is what
  // the peer sent after the upgrade request; `held` counts the bytes of unfinished inbound messages of
  // every connection of the engine. The session owns `fd` from now on, and holds `slot` until it closes
  // it.
  WsSession(int fd, std::shared_ptr<WsShard> shard, std::shared_ptr<const WsEndpoint> endpoint,
            std::shared_ptr<ws::HeldBytes> held, std::map<std::string, std::string>&& locals, std::string&& input,
            std::string&& answer, bool accepted, ConnectionSlot slot = {});
  // Closes the socket if it is still open.
  ~WsSession() override;

  // ---- WsConnection: any thread ----

  base::Result<> sendText(std::string payload) override;
  base::Result<> sendText(const std::shared_ptr<const std::string>& payload) override;
  base::Result<> sendClose(int code, std::string_view reason) override;
  const std::map<std::string, std::string>& locals() const override { return locals_; }
  std::uint64_t id() const override { return id_; }
  WsRoute route() const override { return WsRoute{shard_.get(), this, id_, sendable_}; }

  // The shard that owns the connection; fixed for its life.
  const std::shared_ptr<WsShard>& shard() const { return shard_; }

  // ---- shard thread only ----

  // Takes the connection over: watches its socket, opens it (onOpen) when accepted, writes the answer.
  void begin();
  // The socket became writable and/or readable (edge-triggered; errors and hang-ups count as both).
  void onEvents(bool writable, bool readable);
  // Writes as much of the queue as the socket takes now; a flush that finds the queue over its bound
  // shuts the socket down instead.
  void flushNow();
  // Lets the reader go on after the application's ready/next, or after it yielded its turn.
  void resumeNow();
  // A deadline this connection set has come; only the latest close deadline and the message deadline
  // count.
  void onDeadline(std::chrono::steady_clock::time_point now);
  // The shard stops: the connection ends here without a report, its socket is closed, sends fail.
  void abandon();
  // Appends a frame a fan-out handed to the shard (WsShard::deliver). A text frame is taken in Open, or
  // before a close frame sent after it; over the bound it drops the connection in Open, as a send does,
  // and is left out when the close frame is on its way anyway. Returns true when the caller must
  // flushNow() the connection (once for all its frames).
  bool append(const std::shared_ptr<const std::string>& payload, bool close);
  // Asks the processor for what append() and flushNow() read first (the state and the lock with the
  // queue), ahead of the call: a fan-out walks thousands of connections.
  void prefetch() const {
    __builtin_prefetch(this);
    __builtin_prefetch(&mu_);
    __builtin_prefetch(reinterpret_cast<const char*>(&queue_ + 1) - 1);
  }

 private:
  // Whether the reader may take the next message.
  enum class ReadHold : std::uint8_t {
    Reading,
    AwaitingNext,  // onOpen or a message was handed on and its ready/next has not been called yet
    ResumePosted,  // ready/next was called, or the reader yielded its turn; the shard will resume it
  };

  // Acquire: a thread that reads a state also sees what was stored before it (overflowed_).
  WsState state() const { return state_.load(std::memory_order_acquire); }
  // Moves to `to` (mu_ held); asserts that the table allows it.
  void moveToLocked(WsState to);
  // Marks the connection to be dropped for its full queue (mu_ held).
  void dropLocked();
  base::Result<> enqueue(const std::shared_ptr<const std::string>& payload, bool close);
  // The send through the calling thread's batch: refused at once as enqueue() refuses (except for a
  // full queue, which the shard finds), appended by the shard when the batch ends.
  base::Result<> enqueueDeferred(const std::shared_ptr<const std::string>& payload, bool close);
  // Why a send fails now, or nullptr when it may queue; without mu_.
  const char* refusal() const;
  bool canRead() const;
  void readNow();
  void handle(ws::Event event);
  void onPing(std::string payload);
  void onPeerClose(int code, std::string reason);
  void onProtocolError(int code, std::string why);
  void writeFailed(int error);
  // Arms the close deadline `wait` from now.
  void setDeadline(std::chrono::seconds wait);
  // How long a closing connection waits for its close frame to leave and for the peer's answer.
  std::chrono::seconds closeWait() const;
  // From now on inbound frames are read and dropped: the unfinished message goes, and with it its deadline.
  void stopKeeping();
  // Starts the message deadline when the reader has begun a message, clears it when none is unfinished.
  void trackMessage();
  std::function<void()> resumeCallback();
  // Ends the connection: reports to onClose (when it opened) and closes the socket. `peerClosed` says
  // whether the report carries the peer's close code.
  void finish(bool peerClosed);
  // Takes the socket out of the shard and closes it.
  void release();

  // What a fan-out reads of each receiver (besides the vtable: state_, id_, shard_) comes first, so
  // that it mostly shares the vtable's cache line, which the shard thread rarely writes. (Aligning the
  // session to a line would make sure, at 96 bytes more per connection.)
  // Changed with mu_ held. The shard thread reads it without mu_ where Open, CloseQueued and Dropping
  // (the states senders move to) lead to the same step, and under mu_ where they do not.
  std::atomic<WsState> state_{WsState::Adopted};
  // Set (under mu_) when the queue passed its bound: later sends say why they fail.
  std::atomic<bool> overflowed_{false};

  int fd_;
  const std::uint64_t id_;
  // 1 while the state is Open, else 0: a copy of the state in a dense block of such bytes (see route()),
  // stored under mu_ with each move.
  std::atomic<std::uint8_t>* const sendable_;
  const std::shared_ptr<WsShard> shard_;
  ConnectionSlot slot_;  // shard thread only; given back when fd_ is closed
  const std::shared_ptr<const WsEndpoint> endpoint_;
  const std::map<std::string, std::string> locals_;
  const bool accepted_;
  const bool ignored_;  // admitted without values on an endpoint that ignores such connections

  // Shard thread only.
  ws::FrameReader reader_;
  std::string input_;        // received bytes; those from inputAt_ on are not yet taken by the reader
  std::size_t inputAt_ = 0;
  bool readable_ = true;     // no read has found the socket empty since its last EPOLLIN
  int peerCode_ = kCloseNoStatus;
  std::string peerReason_;
  std::string readError_;
  int writeErrno_ = 0;
  std::chrono::steady_clock::time_point deadline_{};        // the close deadline
  std::chrono::steady_clock::time_point messageDue_{};      // when the unfinished message must be done; 0: none
  std::chrono::steady_clock::time_point messageTimerAt_{};  // the shard timer armed for it; 0: none

  // Any thread: the application's ready/next moves AwaitingNext to ResumePosted.
  std::atomic<ReadHold> hold_{ReadHold::Reading};

  std::mutex mu_;
  WsOutQueue queue_;                 // guarded by mu_
  const char* endReason_ = nullptr;  // guarded by mu_: queue full or a timeout, for the report; the first stays
  bool flushScheduled_ = false;      // guarded by mu_: the shard (or this thread's batch) will flush
  bool waitWritable_ = false;        // guarded by mu_: the socket is full; EPOLLOUT resumes writing
  bool closeDeferred_ = false;       // guarded by mu_: CloseQueued with the close frame still in a batch
};

}  // namespace platform::http::detail
