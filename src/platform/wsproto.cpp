#include "platform/wsproto.hpp"

#include <array>
#include <cstring>

namespace platform::ws {
namespace {

// SHA-1, only for the handshake's accept key (a fixed-size digest of a short public text).
std::array<std::uint8_t, 20> sha1(std::string_view text) {
  std::uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  auto rol = [](std::uint32_t v, int n) { return (v << n) | (v >> (32 - n)); };
  std::string data(text);
  const std::uint64_t bits = static_cast<std::uint64_t>(text.size()) * 8;
  data.push_back(static_cast<char>(0x80));
  while (data.size() % 64 != 56) data.push_back('\0');
  for (int i = 7; i >= 0; --i) data.push_back(static_cast<char>((bits >> (i * 8)) & 0xff));

  for (std::size_t chunk = 0; chunk < data.size(); chunk += 64) {
    std::uint32_t w[80];
    for (int i = 0; i < 16; ++i) {
      const auto* p = reinterpret_cast<const unsigned char*>(data.data() + chunk + 4 * i);
      w[i] = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
    }
    for (int i = 16; i < 80; ++i) w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; ++i) {
      std::uint32_t f, k;
      if (i < 20) {
        f = (b & c) | (~b & d), k = 0x5A827999;
      } else if (i < 40) {
        f = b ^ c ^ d, k = 0x6ED9EBA1;
      } else if (i < 60) {
        f = (b & c) | (b & d) | (c & d), k = 0x8F1BBCDC;
      } else {
        f = b ^ c ^ d, k = 0xCA62C1D6;
      }
      const std::uint32_t t = rol(a, 5) + f + e + k + w[i];
      e = d, d = c, c = rol(b, 30), b = a, a = t;
    }
    h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e;
  }
  std::array<std::uint8_t, 20> out{};
  for (int i = 0; i < 5; ++i) {
    for (int j = 0; j < 4; ++j) out[4 * i + j] = static_cast<std::uint8_t>(h[i] >> (24 - 8 * j));
  }
  return out;
}

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64(const std::uint8_t* data, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; i += 3) {
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (i + 1 < n ? std::uint32_t{data[i + 1]} << 8 : 0) |
                            (i + 2 < n ? data[i + 2] : 0);
    out.push_back(kBase64[(v >> 18) & 63]);
    out.push_back(kBase64[(v >> 12) & 63]);
    out.push_back(i + 1 < n ? kBase64[(v >> 6) & 63] : '=');
    out.push_back(i + 2 < n ? kBase64[v & 63] : '=');
  }
  return out;
}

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
  const auto digest = sha1(text);
  return base64(digest.data(), digest.size());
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

bool ValidUtf8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    // Runs of ASCII eight bytes at a time: most protocol text is plain JSON.
    if (i + 8 <= n) {
      std::uint64_t v;
      std::memcpy(&v, s + i, 8);
      if ((v & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;  // overlong
      if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;  // overlong
      if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
      return false;
    }
    if (i + len > n) return false;
    if (s[i + 1] < lo || s[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      if (s[i + k] < 0x80 || s[i + k] > 0xBF) return false;
    }
    i += len;
  }
  return true;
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
          if (!ValidUtf8(e.payload)) return fail(kCloseInvalidPayload, "websocket: close reason is not UTF-8");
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
      if (e.kind == Event::Kind::Text && !ValidUtf8(e.payload)) {
        return fail(kCloseInvalidPayload, "websocket: text message is not UTF-8");
      }
      return e;
    }
    Event e;
    e.payload.assign(payload, size);
    unmask(e.payload.data(), size, mask);
    e.kind = messageOpcode == kText ? Event::Kind::Text : Event::Kind::Binary;
    if (e.kind == Event::Kind::Text && !ValidUtf8(e.payload)) {
      return fail(kCloseInvalidPayload, "websocket: text message is not UTF-8");
    }
    return e;
  }
}

}  // namespace platform::ws
