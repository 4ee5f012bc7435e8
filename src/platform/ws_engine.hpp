// The WebSocket engine as the HTTP server sees it: the I/O shards that own upgraded sockets, and the
// hand-over of one socket after admission. No Beast, Asio or epoll type appears here.
// Platform-internal: included by src/platform/*.cpp only.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/connection_slots.hpp"
#include "platform/http.hpp"
#include "platform/wsproto.hpp"

namespace platform::http::detail {

class WsShard;

class WsEngine {
 public:
  // Starts `shards` I/O threads (at least one). Its connections together may hold `maxHeldBytes` in
  // unfinished inbound messages.
  WsEngine(unsigned shards, std::size_t maxHeldBytes);
  // Stops the shards.
  ~WsEngine();
  WsEngine(const WsEngine&) = delete;
  WsEngine& operator=(const WsEngine&) = delete;

  // Stops every shard: their threads end, the sockets of open connections are closed without reports,
  // sends to them fail, and work handed over later is dropped. Idempotent; waits for the threads unless
  // called from one of them.
  void stop();

  // Takes over an upgraded socket (`fd` is ours from now on) whose request carried `key` and `version`;
  // `input` is what the peer sent after the request. A bad key or version is answered here and closed;
  // otherwise the connection opens on one of the shards with `locals` as its values. The connection
  // keeps `slot` until its socket is closed. Any thread.
  void takeOver(int fd, std::string_view key, std::string_view version, std::string input,
                std::shared_ptr<const WsEndpoint> endpoint, std::map<std::string, std::string>&& locals,
                ConnectionSlot slot);

 private:
  std::vector<std::shared_ptr<WsShard>> shards_;  // fixed after construction
  // Shared with every connection's reader: each adds what its unfinished message holds and takes it
  // off again when the message completes or goes, or the connection ends.
  const std::shared_ptr<ws::HeldBytes> held_;
  std::atomic<unsigned> next_{0};                 // round robin over shards_
};

}  // namespace platform::http::detail
