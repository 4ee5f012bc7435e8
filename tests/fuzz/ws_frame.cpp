// The WebSocket frame reader (platform::ws::FrameReader) on what a client may send after the
// handshake. Input: one control byte, then the bytes on the wire. The control byte picks the message
// limit (bits 0-1), after which event the reader starts discarding (bits 2-3, 0 = never) and the cap
// of a shared HeldBytes (bits 4-5). The bytes are read three times: whole, in the small pieces a socket
// delivers, and in pieces with the cap. The first two must give the same events; the capped reading
// the same ones up to a 1008 that ends it, with its held bytes accounted exactly.
#include <memory>
#include <string>
#include <vector>

#include "base/utf8.hpp"
#include "fuzz_check.hpp"
#include "platform/wsproto.hpp"

namespace {

using platform::ws::Event;

struct Seen {
  Event::Kind kind;
  std::string payload;
  int closeCode;
  bool operator==(const Seen&) const = default;
};

struct Reading {
  std::size_t limit;
  std::size_t discardAfter;  // events before discard() is called; 0 = never
  std::shared_ptr<platform::ws::HeldBytes> held;
};

// Hands `buffer` to the reader until it needs more, as the connection does: consumed bytes leave the
// buffer, the rest is given again after each event. False once reading has ended with an error.
bool drain(platform::ws::FrameReader& reader, std::string& buffer, const Reading& how, std::vector<Seen>& out) {
  for (;;) {
    std::size_t consumed = 12345;
    Event e = reader.next(buffer, consumed);
    FUZZ_CHECK(consumed <= buffer.size());
    buffer.erase(0, consumed);
    if (how.held) {
      FUZZ_CHECK(how.held->held() == reader.heldBytes());
      FUZZ_CHECK(how.held->held() <= how.held->cap());
    }
    if (reader.discarding()) {
      FUZZ_CHECK(reader.heldBytes() == 0 && !reader.midMessage());
      FUZZ_CHECK(e.kind == Event::Kind::NeedMore || e.kind == Event::Kind::Close || e.kind == Event::Kind::Error);
    }
    switch (e.kind) {
      case Event::Kind::NeedMore:
        // A header or a control frame is taken only whole: what is left is never more than one.
        FUZZ_CHECK(buffer.size() <= 14 + 125);
        return true;
      case Event::Kind::Text:
        FUZZ_CHECK(structs::IsValidUtf8(e.payload));
        [[fallthrough]];
      case Event::Kind::Binary:
        FUZZ_CHECK(e.payload.size() <= how.limit);
        FUZZ_CHECK(!reader.midMessage() && reader.heldBytes() == 0);
        break;
      case Event::Kind::Ping:
      case Event::Kind::Pong:
        FUZZ_CHECK(e.payload.size() <= 125);
        break;
      case Event::Kind::Close:
        FUZZ_CHECK(e.payload.size() <= 123);
        FUZZ_CHECK(e.closeCode == 1005 || platform::ws::ReceivableCloseCode(e.closeCode));
        FUZZ_CHECK(e.closeCode != 1005 || e.payload.empty());
        FUZZ_CHECK(structs::IsValidUtf8(e.payload));
        break;
      case Event::Kind::Error:
        FUZZ_CHECK(e.closeCode == platform::ws::kCloseProtocolError ||
                   e.closeCode == platform::ws::kCloseInvalidPayload || e.closeCode == platform::ws::kCloseTooBig ||
                   (e.closeCode == platform::ws::kClosePolicyViolation && how.held));
        FUZZ_CHECK(!reader.midMessage() && reader.heldBytes() == 0);
        break;
    }
    out.push_back({e.kind, std::move(e.payload), e.closeCode});
    if (out.back().kind == Event::Kind::Error) {
      // Nothing more is read after an error.
      std::size_t again = 1;
      FUZZ_CHECK(reader.next(buffer, again).kind == Event::Kind::NeedMore && again == 0);
      return false;
    }
    if (out.size() == how.discardAfter) reader.discard();
  }
}

std::vector<Seen> read(std::string_view wire, const Reading& how, bool inPieces) {
  std::vector<Seen> seen;
  {
    platform::ws::FrameReader reader(how.limit, how.held);
    std::string buffer;
    if (!inPieces) {
      buffer.assign(wire);
      drain(reader, buffer, how, seen);
    } else {
      fuzz::ChunkSizes chunks(wire);
      for (std::size_t at = 0; at < wire.size();) {
        const std::size_t n = std::min(chunks.next(), wire.size() - at);
        buffer.append(wire.substr(at, n));
        at += n;
        if (!drain(reader, buffer, how, seen)) break;
      }
    }
  }
  // A reader gives back what it held when it goes.
  if (how.held) FUZZ_CHECK(how.held->held() == 0);
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr std::size_t kLimits[] = {16, 125, 1000, 1u << 20};
  static constexpr std::size_t kCaps[] = {0, 100, 1000, 70000};
  const std::uint8_t control = data[0];
  const std::string_view wire = fuzz::AsText(data + 1, size - 1);
  Reading plain{kLimits[control & 3], static_cast<std::size_t>((control >> 2) & 3), nullptr};

  const auto whole = read(wire, plain, false);
  FUZZ_CHECK(read(wire, plain, true) == whole);

  Reading capped = plain;
  capped.held = std::make_shared<platform::ws::HeldBytes>(kCaps[(control >> 4) & 3]);
  auto bounded = read(wire, capped, true);
  if (!bounded.empty() && bounded.back().kind == Event::Kind::Error &&
      bounded.back().closeCode == platform::ws::kClosePolicyViolation) {
    bounded.pop_back();
    FUZZ_CHECK(bounded.size() <= whole.size());
    FUZZ_CHECK(std::equal(bounded.begin(), bounded.end(), whole.begin()));
  } else {
    FUZZ_CHECK(bounded == whole);
  }
  return 0;
}
