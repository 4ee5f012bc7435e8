// The WebSocket frame reader (platform::ws::FrameReader) on what a client may send after the
// handshake. Input: one byte that picks the message limit, then the bytes on the wire. The same bytes
// are read twice, whole and in small pieces as a socket delivers them; both readings must give the
// same events, and every event must keep the reader's promises.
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

// Hands `buffer` to the reader until it needs more, as the connection does: consumed bytes leave the
// buffer, the rest is given again after each event.
bool drain(platform::ws::FrameReader& reader, std::string& buffer, std::size_t limit, std::vector<Seen>& out) {
  for (;;) {
    std::size_t consumed = 12345;
    Event e = reader.next(buffer, consumed);
    FUZZ_CHECK(consumed <= buffer.size());
    buffer.erase(0, consumed);
    switch (e.kind) {
      case Event::Kind::NeedMore:
        return true;
      case Event::Kind::Text:
        FUZZ_CHECK(structs::IsValidUtf8(e.payload));
        [[fallthrough]];
      case Event::Kind::Binary:
        FUZZ_CHECK(e.payload.size() <= limit);
        FUZZ_CHECK(!reader.midMessage());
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
                   e.closeCode == platform::ws::kCloseInvalidPayload || e.closeCode == platform::ws::kCloseTooBig);
        FUZZ_CHECK(!reader.midMessage());
        break;
    }
    out.push_back({e.kind, std::move(e.payload), e.closeCode});
    if (out.back().kind == Event::Kind::Error) {
      // Nothing more is read after an error.
      std::size_t consumed2 = 1;
      FUZZ_CHECK(reader.next(buffer, consumed2).kind == Event::Kind::NeedMore && consumed2 == 0);
      return false;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr std::size_t kLimits[] = {16, 125, 1000, 1u << 20};
  const std::size_t limit = kLimits[data[0] % 4];
  const std::string_view wire = fuzz::AsText(data + 1, size - 1);

  std::vector<Seen> whole;
  {
    platform::ws::FrameReader reader(limit);
    std::string buffer(wire);
    drain(reader, buffer, limit, whole);
  }

  std::vector<Seen> pieces;
  {
    platform::ws::FrameReader reader(limit);
    fuzz::ChunkSizes chunks(wire);
    std::string buffer;
    for (std::size_t at = 0; at < wire.size();) {
      const std::size_t n = std::min(chunks.next(), wire.size() - at);
      buffer.append(wire.substr(at, n));
      at += n;
      if (!drain(reader, buffer, limit, pieces)) break;
    }
  }
  FUZZ_CHECK(whole == pieces);
  return 0;
}
