// One WebSocket I/O shard: a thread with its own epoll set that does every read, write and close of
// the connections it owns, so a socket is never touched by two threads. Other threads hand it work
// (take a connection over, flush its queue, let its reader go on) through lists it drains when woken.
// Platform-internal: included by src/platform/*.cpp only; epoll stays inside ws_shard.cpp.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace platform::http::detail {

class WsSession;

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
  bool closeAllPosted_ = false;                       // guarded by mu_: closeAll() was called
  int closeAllCode_ = 0;                              // guarded by mu_
  std::string closeAllReason_;                        // guarded by mu_
  std::atomic<std::size_t> liveCount_{0};             // live_.size(), for any thread

  // Shard thread only.
  std::unordered_map<WsSession*, std::shared_ptr<WsSession>> live_;
  std::vector<std::shared_ptr<WsSession>> ended_;  // kept until the current batch of events is done
  std::multimap<std::chrono::steady_clock::time_point, std::weak_ptr<WsSession>> timers_;
  bool closingAll_ = false;  // every connection, present and adopted later, gets the close frame
  int closingCode_ = 0;
  std::string closingReason_;
};

}  // namespace platform::http::detail
