// What one WebSocket connection still has to write: the handshake answer and frames in call order,
// bounded by what they cost, handed out as iovecs for one gathered write and consumed by the bytes the
// socket took. No locking and no I/O: the session guards its queue with its mutex and does the writes.
// Platform-internal: included by src/platform/*.cpp only.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/wsproto.hpp"

namespace platform::http::detail {

class WsOutQueue {
 public:
  // What an entry costs against the bound besides its payload (the entry and the payload's string):
  // a flood of empty frames must reach the bound too.
  static constexpr std::size_t kEntryCost = 64;
  // Iovecs of one gathered write; an entry takes at most two (header, payload).
  static constexpr int kMaxIov = 128;

  // `bound` is the most the queued data frames may cost together.
  explicit WsOutQueue(std::size_t bound) : bound_(bound) {}

  // Appends a data frame (text, or a pong) with `payload` (shared, not copied). Returns false, leaving
  // the queue as it was, when its cost (payload + kEntryCost) would take the queue over its bound.
  [[nodiscard]] bool pushData(ws::Opcode opcode, std::shared_ptr<const std::string> payload);
  // Appends a close frame with `payload` (code and reason, or nothing). It is never refused and does
  // not count against the bound: a connection can always say goodbye.
  void pushClose(std::shared_ptr<const std::string> payload);
  // Appends bytes to be written as they are (the handshake answer); not counted against the bound.
  void pushAnswer(std::string bytes);

  // The unwritten bytes from the front of the queue as iovecs. The headers are copies held here, so
  // the queue may grow (and move its entries) while a write of them runs; payloads stay valid until
  // consume() or clear() releases them.
  struct Gathered {
    iovec iov[kMaxIov];
    std::uint8_t headers[kMaxIov][ws::kMaxHeaderSize];  // one per iovec at most: frames may be empty
    int count = 0;  // iovecs filled; 0 when the queue is empty
  };
  // Fills `out` with up to kMaxIov iovecs of whole or partly written entries, in order.
  void gather(Gathered& out) const;

  // Which entries the consumed bytes completed.
  struct Written {
    bool answer = false;  // the handshake answer is all written
    bool close = false;   // a close frame is all written
    std::size_t frames = 0;  // data frames all written
  };
  // Drops the first `n` unwritten bytes (at most what the last gather() gave) and releases the entries
  // they complete.
  Written consume(std::size_t n);

  // Drops every entry and gives their memory back.
  void clear();

  bool empty() const { return head_ == entries_.size(); }
  // What the queued data frames cost against the bound.
  std::size_t cost() const { return cost_; }
  // True while the handshake answer is queued and not all written.
  bool answerPending() const { return !empty() && entries_[head_].kind == Kind::Answer; }

 private:
  enum class Kind : std::uint8_t { Data, Close, Answer };
  struct Entry {
    std::shared_ptr<const std::string> payload;
    std::uint8_t header[ws::kMaxHeaderSize] = {};
    std::uint8_t headerSize = 0;
    Kind kind = Kind::Data;

    std::size_t size() const { return headerSize + payload->size(); }
    std::size_t cost() const { return kind == Kind::Data ? payload->size() + kEntryCost : 0; }
  };
  void push(Kind kind, ws::Opcode opcode, std::shared_ptr<const std::string> payload);

  const std::size_t bound_;
  std::vector<Entry> entries_;  // entries before head_ are written and released
  std::size_t head_ = 0;
  std::size_t offset_ = 0;  // bytes of entries_[head_] already written
  std::size_t cost_ = 0;    // what the unwritten data entries cost
};

}  // namespace platform::http::detail
