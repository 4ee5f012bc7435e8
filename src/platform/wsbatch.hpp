// Grouping the frames of one fan-out.
#pragma once

#include <memory>
#include <string>

namespace platform::http {

struct WsRoute;

// Frames sent on this thread while a batch is alive are handed to the I/O threads when the outermost
// batch ends: a fan-out of one message to thousands of connections wakes each I/O thread once instead
// of once per connection, and the frames one connection gets within the batch leave in one write.
// Keep a batch short (one delivery, one event): nothing it holds goes out before it ends.
class WsSendBatch {
 public:
  WsSendBatch();
  ~WsSendBatch();
  WsSendBatch(const WsSendBatch&) = delete;
  WsSendBatch& operator=(const WsSendBatch&) = delete;

  // Adds a text frame for the route's connection to the calling thread's batch, as the connection's
  // sendText would within a batch, reading only the route. Returns false and adds nothing outside a
  // batch, for an empty route, or when the connection takes no text frames now: send through the
  // connection then, which says why it refuses.
  static bool add(const WsRoute& route, const std::shared_ptr<const std::string>& payload);
};

}  // namespace platform::http
