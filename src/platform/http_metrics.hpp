// What the HTTP server and the WebSocket engine count: answers by method and status and their
// durations per route, and the WebSocket connections' frames, bytes and drops. Counting takes no lock.
// Platform-internal: included by src/platform/*.cpp only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/metrics.hpp"

namespace platform::http::detail {

// The answers of one route pattern ("/v1/grouptasks/:category"), or of one of the server's own labels
// ("unmatched", "static", the WebSocket endpoint's path).
class RouteStats {
 public:
  explicit RouteStats(std::string label) : label_(std::move(label)) {}

  // One answer with `status` to a request with `method`, `took` after it was read.
  // Const: routes are matched through a const router; the counts are atomics.
  void record(std::string_view method, int status, std::chrono::nanoseconds took) const noexcept;
  const std::string& label() const { return label_; }
  // The answers counted for a method and status.
  std::uint64_t answers(std::string_view method, int status) const noexcept;

  // Calls `visit(method, status, count)` for every pair counted.
  void forEachAnswer(const std::function<void(std::string_view, int, std::uint64_t)>& visit) const;
  const base::metrics::Histogram& duration() const { return duration_; }

 private:
  const std::string label_;
  mutable base::metrics::KeyedCounters answers_{32};
  mutable base::metrics::Histogram duration_{base::metrics::kLatencyBounds};
};

// Why the server dropped a WebSocket connection.
enum class WsDrop : std::uint8_t { QueueFull, ProtocolError, HandshakeTimeout, MessageTimeout, CloseTimeout };
inline constexpr std::size_t kWsDropReasons = 5;
std::string_view WsDropName(WsDrop reason);

// Process-wide WebSocket counts, kept by the shards and the senders.
struct WsCounters {
  base::metrics::Counter opened;      // connections that completed the handshake
  base::metrics::Counter framesSent;  // data frames written whole (text and pong)
  base::metrics::Counter bytesSent;   // bytes the sockets took, framing and handshake answers included
  base::metrics::Counter dropped[kWsDropReasons];

  void drop(WsDrop reason) noexcept { dropped[static_cast<std::size_t>(reason)].add(); }
};
WsCounters& wsCounters();

}  // namespace platform::http::detail
