#include "platform/ws_outqueue.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace platform::http::detail {

bool WsOutQueue::pushData(ws::Opcode opcode, std::shared_ptr<const std::string> payload) {
  if (!payload) payload = std::make_shared<const std::string>();
  if (cost_ + payload->size() + kEntryCost > bound_) return false;
  push(Kind::Data, opcode, std::move(payload));
  return true;
}

void WsOutQueue::pushClose(std::shared_ptr<const std::string> payload) {
  if (!payload) payload = std::make_shared<const std::string>();
  push(Kind::Close, ws::kClose, std::move(payload));
}

void WsOutQueue::pushAnswer(std::string bytes) {
  Entry entry;
  entry.payload = std::make_shared<const std::string>(std::move(bytes));
  entry.kind = Kind::Answer;
  entries_.push_back(std::move(entry));
}

void WsOutQueue::push(Kind kind, ws::Opcode opcode, std::shared_ptr<const std::string> payload) {
  // Events mostly come as a few frames at once (a presence change sends two).
  if (entries_.capacity() == 0) entries_.reserve(2);
  Entry entry;
  entry.headerSize = static_cast<std::uint8_t>(ws::EncodeHeader(opcode, payload->size(), entry.header));
  entry.payload = std::move(payload);
  entry.kind = kind;
  cost_ += entry.cost();
  entries_.push_back(std::move(entry));
}

void WsOutQueue::gather(Gathered& out) const {
  out.count = 0;
  int h = 0;
  std::size_t skip = offset_;
  for (std::size_t i = head_; i < entries_.size() && out.count + 2 <= kMaxIov; ++i) {
    const Entry& entry = entries_[i];
    const std::size_t hs = entry.headerSize;
    if (skip < hs) {
      std::memcpy(out.headers[h], entry.header, hs);
      out.iov[out.count++] = iovec{out.headers[h] + skip, hs - skip};
      ++h;
      skip = 0;
    } else {
      skip -= hs;
    }
    const std::size_t ps = entry.payload->size();
    if (skip < ps) {
      out.iov[out.count++] = iovec{const_cast<char*>(entry.payload->data()) + skip, ps - skip};
      skip = 0;
    } else {
      skip -= ps;
    }
  }
}

WsOutQueue::Written WsOutQueue::consume(std::size_t n) {
  Written written;
  n += offset_;
  offset_ = 0;
  while (head_ < entries_.size()) {
    Entry& entry = entries_[head_];
    const std::size_t size = entry.size();
    if (n < size) {
      offset_ = n;
      break;
    }
    n -= size;
    assert(cost_ >= entry.cost());
    cost_ -= entry.cost();
    if (entry.kind == Kind::Close) written.close = true;
    if (entry.kind == Kind::Answer) written.answer = true;
    if (entry.kind == Kind::Data) ++written.frames;
    entry.payload.reset();
    ++head_;
  }
  if (head_ == entries_.size()) {
    // An idle connection keeps no array: with thousands of them, a few entries each would be a large
    // part of what a connection costs. The next frame allocates again, on the shard thread.
    std::vector<Entry>().swap(entries_);
    head_ = 0;
  } else if (head_ >= 64 && head_ * 2 >= entries_.size()) {
    // Written entries are moved out in steps that stay linear in the entries queued.
    entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  return written;
}

void WsOutQueue::clear() {
  std::vector<Entry>().swap(entries_);
  head_ = 0;
  offset_ = 0;
  cost_ = 0;
}

}  // namespace platform::http::detail
