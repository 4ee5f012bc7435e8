#include "platform/wsproto.hpp"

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

Event FrameReader::fail(int code, std::string why) {
  failed_ = true;
  message_.clear();
  message_.shrink_to_fit();
  messageOpcode_ = 0;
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
    if (!control && len > maxMessage_ - std::min(maxMessage_, message_.size())) {
      return fail(kCloseTooBig, "websocket: message too big");
    }
    header += 4;  // the mask
    if (avail < header || avail - header < len) return {};

    const std::uint8_t* mask = p + header - 4;
    const char* payload = reinterpret_cast<const char*>(p + header);
    const std::size_t size = static_cast<std::size_t>(len);
    consumed += header + size;

    if (control) {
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
    if (!fin || messageOpcode_) {
      // A fragment: collect it; the message ends with its final fragment.
      const std::size_t at = message_.size();
      message_.append(payload, size);
      unmask(message_.data() + at, size, mask);
      if (!fin) {
        messageOpcode_ = messageOpcode;
        continue;
      }
      Event e;
      e.payload = std::move(message_);
      message_ = std::string();
      messageOpcode_ = 0;
      e.kind = messageOpcode == kText ? Event::Kind::Text : Event::Kind::Binary;
      if (e.kind == Event::Kind::Text && !structs::IsValidUtf8(e.payload)) {
        return fail(kCloseInvalidPayload, "websocket: text message is not UTF-8");
      }
      return e;
    }
    Event e;
    e.payload.assign(payload, size);
    unmask(e.payload.data(), size, mask);
    e.kind = messageOpcode == kText ? Event::Kind::Text : Event::Kind::Binary;
    if (e.kind == Event::Kind::Text && !structs::IsValidUtf8(e.payload)) {
      return fail(kCloseInvalidPayload, "websocket: text message is not UTF-8");
    }
    return e;
  }
}

}  // namespace platform::ws
