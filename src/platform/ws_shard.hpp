// One WebSocket I/O shard: a thread with its own epoll set that does every read, write and close of
// the connections it owns, so a socket is never touched by two threads. Other threads hand it work
// (take a connection over, flush its queue, let its reader go on, append a fan-out's frames to its
// connections' queues) through lists it drains when woken.
// Platform-internal: included by src/platform/*.cpp only; epoll stays inside ws_shard.cpp.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/ws_livetable.hpp"

namespace platform::http::detail {

class WsSession;

// One frame of a fan-out and the connections of one shard that get it, in send order. The connections
// are named, not held: the shard appends the frame only to those it still serves, so a connection that
// ended meanwhile is skipped and keeps nothing alive.
struct WsFrameGroup {
  struct Target {
    const WsSession* session;
    std::uint64_t id;  // the connection's id: a later session at the same address is not it
  };
  std::shared_ptr<const std::string> payload;
  bool close = false;  // a close frame (payload: code and reason) instead of a text frame
  std::vector<Target> targets;
  const std::string* source = nullptr;  // the payload the sender shared: frames of the same join the group
};

class WsShard {
 public:
  WsShard();
  // Stops the thread if it runs.
  ~WsShard();
  WsShard(const WsShard&) = delete;
  WsShard& operator=(const WsShard&) = delete;

  // Starts the thread. Call once.
  void start();
  // Ends the loop after its current batch of events; the connections end without reports (their
  // sockets are closed) and work handed over later is dropped. Waits for the thread unless called
  // from it. Idempotent.
  void stop();
  // True once the loop has ended.
  bool stopped() const { return stopped_.load(std::memory_order_acquire); }

  // ---- any thread ----

  // The shard writes what `session` queued. Within a WsSendBatch on the calling thread this waits for
  // the end of the batch, so that a fan-out wakes each shard once.
  void flushSoon(std::shared_ptr<WsSession> session);
  // The shard writes what these connections queued (the list is emptied); for the end of a batch.
  void flush(std::vector<std::shared_ptr<WsSession>>& sessions);
  // The shard writes what `session` queued, now (not deferred by a batch).
  void flush(std::shared_ptr<WsSession> session);
  // The shard lets the reader of `session` go on.
  void resume(std::shared_ptr<WsSession> session);
  // The shard takes `session` over: it watches its socket and writes its handshake answer.
  void adopt(std::shared_ptr<WsSession> session);
  // The shard appends each group's frame to the queues of its connections, group after group, and
  // writes them; `groups` is emptied. Returns the number of this hand-over: once applied() has reached
  // it, the frames are in the queues (or were refused there). When the shard has more than
  // kMaxPendingTargets frames handed over and not yet taken, the caller waits until it takes them (a
  // busy shard slows its senders instead of piling up their frames), except on a shard thread.
  std::uint64_t deliver(std::vector<WsFrameGroup>& groups);
  static constexpr std::size_t kMaxPendingTargets = 64 * 1024;
  // The number of the last hand-over of deliver() whose frames are in the queues.
  std::uint64_t applied() const { return applied_.load(std::memory_order_acquire); }
  // Unique per process, never reused: a thread's record of what it handed to a shard names it by this.
  std::uint64_t serial() const { return serial_; }
  // The shard queues a close frame with `code` and `reason` on each of its connections, and on every
  // connection it takes over from then on.
  void closeAll(int code, std::string reason);
  // Connections whose sockets the shard watches.
  std::size_t liveConnections() const { return liveCount_.load(std::memory_order_acquire); }

  // ---- shard thread only ----

  // Adds the socket to the epoll set (edge-triggered, reading and writing) and keeps the session alive
  // until forget(). False when the kernel refuses it.
  bool watch(WsSession* session, int fd);
  // Removes the socket; the session is released after the current batch of events.
  void forget(WsSession* session, int fd);
  // Calls session->onDeadline() at `at` unless the session is gone by then.
  void setDeadline(const std::shared_ptr<WsSession>& session, std::chrono::steady_clock::time_point at);

 private:
  void loop();
  void wake();
  // Appends `session` to one of the lists below (unless the shard has stopped) and wakes the loop.
  void post(std::vector<std::shared_ptr<WsSession>>& list, std::shared_ptr<WsSession> session);
  void runPosted();
  // Appends the frames of fan-outs to their connections' queues and writes them.
  void apply(std::vector<WsFrameGroup>& groups);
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
  std::vector<WsFrameGroup> toApply_;                 // guarded by mu_: fan-outs in hand-over order
  std::uint64_t handedOver_ = 0;                      // guarded by mu_: the number of the last deliver()
  std::size_t pendingTargets_ = 0;                    // guarded by mu_: frames in toApply_
  std::condition_variable taken_;                     // toApply_ was taken, or the shard stopped
  std::atomic<std::uint64_t> applied_{0};             // written by the shard thread
  const std::uint64_t serial_;
  bool woken_ = false;                                // guarded by mu_: an eventfd write is pending
  bool closeAllPosted_ = false;                       // guarded by mu_: closeAll() was called
  int closeAllCode_ = 0;                              // guarded by mu_
  std::string closeAllReason_;                        // guarded by mu_
  std::atomic<std::size_t> liveCount_{0};             // live_.size(), for any thread

  // Shard thread only.
  WsLiveTable<WsSession> live_;
  std::vector<std::shared_ptr<WsSession>> ended_;  // kept until the current batch of events is done
  std::multimap<std::chrono::steady_clock::time_point, std::weak_ptr<WsSession>> timers_;
  // Frames appended since the heap was last given back: a burst of them grows the connections' queues,
  // and the memory freed after it stays with the process unless it is handed back.
  std::size_t appendedSinceTrim_ = 0;
  bool closingAll_ = false;  // every connection, present and adopted later, gets the close frame
  int closingCode_ = 0;
  std::string closingReason_;
};

// ---- this thread's fan-out (WsSendBatch) ----

// True while a WsSendBatch is alive on the calling thread.
bool InSendBatch();
// Adds a frame for `session` (on `shard`, with id `id`) to the calling thread's batch, behind what it
// holds already; the batch hands each shard its frames when it ends. Within a WsSendBatch only.
void AddToSendBatch(const std::shared_ptr<WsShard>& shard, const WsSession* session, std::uint64_t id,
                    const std::shared_ptr<const std::string>& payload, bool close);
// True when the calling thread handed `shard` frames that the shard has not appended yet: a frame this
// thread sends to one of its connections must then follow them through the shard, not overtake them.
bool HandedOverUnapplied(const WsShard& shard);

}  // namespace platform::http::detail
