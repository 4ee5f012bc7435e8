// Grouping the frames of one fan-out.
#pragma once

namespace platform::http {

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
};

}  // namespace platform::http
