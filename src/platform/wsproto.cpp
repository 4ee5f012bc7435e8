#include "platform/wsproto.hpp"

#include <algorithm>
#include <cstring>

#include "base/base64.hpp"
#include "base/sha1.hpp"
#include "base/utf8.hpp"

namespace platform::ws {
namespace {

bool isBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

void unmask(char* data, std::size_t n, const std::uint8_t mask[4]) {
  // Eight bytes at a time with the mask repeated; the tail byte by byte.
  std::uint64_t wide;
  std::uint8_t m8[8];
  for (int i = 0; i < 8; ++i) m8[i] = mask[i % 4];
  std::memcpy(&wide, m8, 8);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t v;
    std::memcpy(&v, data + i, 8);
    v ^= wide;
    std::memcpy(data + i, &v, 8);
  }
  for (; i < n; ++i) data[i] = static_cast<char>(data[i] ^ mask[i % 4]);
}

// The same for bytes that start at position `at` of a frame's payload.
void unmaskFrom(char* data, std::size_t n, const std::uint8_t mask[4], std::size_t at) {
  const std::uint8_t turned[4] = {mask[at % 4], mask[(at + 1) % 4], mask[(at + 2) % 4], mask[(at + 3) % 4]};
  unmask(data, n, turned);
}

constexpr const char* kErrTooBig = "websocket: message too big";
constexpr const char* kErrHeldBytes = "websocket: too many bytes held in unfinished messages";

}  // namespace

std::string AcceptKey(std::string_view clientKey) {
  std::string text(clientKey);
  text += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  const auto digest = base::Sha1(text);
  return base::Base64Encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

bool ValidClientKey(std::string_view key) {
  // 16 bytes are 22 base64 characters and "==".
  if (key.size() != 24 || key.substr(22) != "==") return false;
  for (std::size_t i = 0; i < 22; ++i) {
    if (!isBase64Char(key[i])) return false;
  }
  // The last character before the padding carries 2 bits of data and 4 zero bits.
  return std::string_view("AQgw").find(key[21]) != std::string_view::npos;
}

std::size_t EncodeHeader(Opcode opcode, std::uint64_t payloadSize, std::uint8_t* out) {
  out[0] = static_cast<std::uint8_t>(0x80 | opcode);
  if (payloadSize < 126) {
    out[1] = static_cast<std::uint8_t>(payloadSize);
    return 2;
  }
  if (payloadSize <= 0xFFFF) {
    out[1] = 126;
    out[2] = static_cast<std::uint8_t>(payloadSize >> 8);
    out[3] = static_cast<std::uint8_t>(payloadSize);
    return 4;
  }
  out[1] = 127;
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<std::uint8_t>(payloadSize >> (56 - 8 * i));
  return 10;
}

bool ReceivableCloseCode(int code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

bool HeldBytes::take(std::size_t n) {
  std::size_t now = held_.load(std::memory_order_relaxed);
  do {
    if (n > cap_ || now > cap_ - n) return false;
  } while (!held_.compare_exchange_weak(now, now + n, std::memory_order_relaxed));
  return true;
}

FrameReader::~FrameReader() {
  if (held_ && taken_ > 0) held_->give(taken_);
}

void FrameReader::release() {
  std::string().swap(message_);
  if (held_ && taken_ > 0) held_->give(taken_);
  taken_ = 0;
}

void FrameReader::discard() {
  // The frame being read and the fragmented message go on being tracked (their payloads dropped), so
  // that the peer's close frame is still found behind them.
  discarding_ = true;
  release();
}

bool FrameReader::reserve(std::size_t needed, bool last) {
  if (needed <= message_.capacity()) return true;
  // A final frame gets exactly the room it needs. Earlier fragments get at least twice the room held
  // so far, so that many small fragments cost linear copying, not quadratic.
  const std::size_t room = last ? needed : std::max(needed, std::min(2 * message_.capacity(), maxMessage_));
  const std::size_t more = room > taken_ ? room - taken_ : 0;
  if (held_ && more > 0 && !held_->take(more)) return false;
  try {
    // A fresh string is given exactly `room`; reserve() on the old one would round up to twice its size.
    std::string bigger;
    bigger.reserve(room);
    bigger.append(message_);
    message_.swap(bigger);
  } catch (...) {
    if (held_ && more > 0) held_->give(more);
    throw;
  }
  taken_ += more;
  return true;
}

Event FrameReader::complete() {
  Event e;
  e.kind = messageOpcode_ == kText ? Event::Kind::Text : Event::Kind::Binary;
  e.payload = std::move(message_);
  message_ = std::string();
  messageOpcode_ = 0;
  // The message leaves the reader: what it holds is no longer an unfinished message.
  if (held_ && taken_ > 0) held_->give(taken_);
  taken_ = 0;
  if (e.kind == Event::Kind::Text && !structs::IsValidUtf8(e.payload)) {
    return fail(kCloseInvalidPayload, "websocket: text message is not UTF-8");
  }
  return e;
}

Event FrameReader::fail(int code, std::string why) {
  failed_ = true;
  release();
  messageOpcode_ = 0;
  inFrame_ = false;
  Event e;
  e.kind = Event::Kind::Error;
  e.closeCode = code;
  e.payload = std::move(why);
  return e;
}

Event FrameReader::next(std::string_view data, std::size_t& consumed) {
  consumed = 0;
  if (failed_) return {};
  for (;;) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(data.data()) + consumed;
    const std::size_t avail = data.size() - consumed;
    if (inFrame_) {
      // The payload of a data frame, taken as far as it is here.
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(frameLeft_, avail));
      if (!discarding_) {
        const std::size_t at = message_.size();
        message_.append(reinterpret_cast<const char*>(p), n);
        unmaskFrom(message_.data() + at, n, frameMask_, maskAt_);
      }
      consumed += n;
      frameLeft_ -= n;
      maskAt_ = (maskAt_ + n) % 4;
      if (frameLeft_ > 0) return {};
      inFrame_ = false;
      if (!frameFin_) continue;
      if (discarding_) {
        messageOpcode_ = 0;
        continue;
      }
      return complete();
    }

    if (avail < 2) return {};
    const bool fin = (p[0] & 0x80) != 0;
    const std::uint8_t opcode = p[0] & 0x0F;
    if ((p[0] & 0x70) != 0) return fail(kCloseProtocolError, "websocket: reserved bits set");
    if ((p[1] & 0x80) == 0) return fail(kCloseProtocolError, "websocket: unmasked client frame");
    std::uint64_t len = p[1] & 0x7F;
    std::size_t header = 2;
    if (len == 126) {
      if (avail < 4) return {};
      len = (std::uint64_t{p[2]} << 8) | p[3];
      if (len < 126) return fail(kCloseProtocolError, "websocket: length not in its shortest form");
      header = 4;
    } else if (len == 127) {
      if (avail < 10) return {};
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
      if (len >> 63) return fail(kCloseProtocolError, "websocket: frame length out of range");
      if (len <= 0xFFFF) return fail(kCloseProtocolError, "websocket: length not in its shortest form");
      header = 10;
    }
    const bool control = (opcode & 0x8) != 0;
    if (control) {
      if (opcode != kClose && opcode != kPing && opcode != kPong) {
        return fail(kCloseProtocolError, "websocket: unknown opcode");
      }
      if (!fin) return fail(kCloseProtocolError, "websocket: fragmented control frame");
      if (len > 125) return fail(kCloseProtocolError, "websocket: control frame too long");
    } else if (opcode == kContinuation) {
      if (!messageOpcode_) return fail(kCloseProtocolError, "websocket: continuation without a message");
    } else if (opcode == kText || opcode == kBinary) {
      if (messageOpcode_) return fail(kCloseProtocolError, "websocket: new message inside a fragmented one");
    } else {
      return fail(kCloseProtocolError, "websocket: unknown opcode");
    }
    // The limit applies to whole messages, and is checked before any of the payload is waited for.
    if (!control && !discarding_ && len > maxMessage_ - std::min(maxMessage_, message_.size())) {
      return fail(kCloseTooBig, kErrTooBig);
    }
    header += 4;  // the mask
    if (avail < header) return {};
    const std::uint8_t* mask = p + header - 4;

    if (control) {
      // Control frames are short (125 bytes at most) and taken whole.
      if (avail - header < len) return {};
      const char* payload = reinterpret_cast<const char*>(p + header);
      const auto size = static_cast<std::size_t>(len);
      consumed += header + size;
      if (opcode != kClose && discarding_) continue;
      Event e;
      e.payload.assign(payload, size);
      unmask(e.payload.data(), size, mask);
      if (opcode == kPing) {
        e.kind = Event::Kind::Ping;
      } else if (opcode == kPong) {
        e.kind = Event::Kind::Pong;
      } else {
        if (size == 1) return fail(kCloseProtocolError, "websocket: close frame of one byte");
        e.kind = Event::Kind::Close;
        if (size == 0) {
          e.closeCode = 1005;
        } else {
          e.closeCode = (static_cast<unsigned char>(e.payload[0]) << 8) | static_cast<unsigned char>(e.payload[1]);
          if (!ReceivableCloseCode(e.closeCode)) return fail(kCloseProtocolError, "websocket: invalid close code");
          e.payload.erase(0, 2);
          if (!structs::IsValidUtf8(e.payload)) return fail(kCloseInvalidPayload, "websocket: close reason is not UTF-8");
        }
      }
      return e;
    }

    const std::uint8_t messageOpcode = opcode == kContinuation ? messageOpcode_ : opcode;
    if (!discarding_ && fin && !messageOpcode_ && avail - header >= len) {
      // A whole message in one frame that is all here: straight into the event, nothing is held.
      const auto size = static_cast<std::size_t>(len);
      consumed += header + size;
      Event e;
      e.payload.assign(reinterpret_cast<const char*>(p + header), size);
      unmask(e.payload.data(), size, mask);
      e.kind = messageOpcode == kText ? Event::Kind::Text : Event::Kind::Binary;
      if (e.kind == Event::Kind::Text && !structs::IsValidUtf8(e.payload)) {
        return fail(kCloseInvalidPayload, "websocket: text message is not UTF-8");
      }
      return e;
    }
    // A fragment, or a frame not all here: the message is unfinished. Room for it is counted before any
    // of its payload is taken.
    consumed += header;
    messageOpcode_ = messageOpcode;
    std::memcpy(frameMask_, mask, 4);
    maskAt_ = 0;
    frameLeft_ = len;
    frameFin_ = fin;
    inFrame_ = true;
    if (!discarding_ && !reserve(message_.size() + static_cast<std::size_t>(len), fin)) {
      return fail(kClosePolicyViolation, kErrHeldBytes);
    }
  }
}

}  // namespace platform::ws
