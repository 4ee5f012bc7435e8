// The WebSocket wire format of the server side: the opening handshake's accept key, frame headers of
// what we send, and an incremental reader of what clients send (masked frames, fragmented messages,
// control frames between fragments, UTF-8 of text). No I/O here: the connection code feeds bytes in
// and writes what it is given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform::ws {

enum Opcode : std::uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

// Close codes the reader itself answers with when a client breaks the protocol.
inline constexpr int kCloseProtocolError = 1002;
inline constexpr int kCloseInvalidPayload = 1007;
inline constexpr int kCloseTooBig = 1009;

// Sec-WebSocket-Accept for a client's Sec-WebSocket-Key: base64(SHA-1(key + the protocol's GUID)).
std::string AcceptKey(std::string_view clientKey);

// True when `key` is the base64 text of 16 bytes, as a client's Sec-WebSocket-Key must be.
bool ValidClientKey(std::string_view key);

// Writes the header of one unmasked, final frame with `payloadSize` bytes into `out` (at least
// kMaxHeaderSize bytes) and returns its length (2, 4 or 10).
inline constexpr std::size_t kMaxHeaderSize = 10;
std::size_t EncodeHeader(Opcode opcode, std::uint64_t payloadSize, std::uint8_t* out);

// Close codes a peer may put in its close frame.
bool ReceivableCloseCode(int code);

// What the reader found next in the bytes given to it.
struct Event {
  enum class Kind {
    NeedMore,  // no complete message or control frame yet
    Text,      // a whole text message in `payload` (valid UTF-8)
    Binary,    // a whole binary message; `payload` holds it
    Ping,      // `payload` is to be sent back in a pong
    Pong,
    Close,     // the peer's close frame: `closeCode` (1005 when it had none) and `payload` its reason
    Error,     // the peer broke the protocol: answer with close `closeCode`; `payload` says why
  };
  Kind kind = Kind::NeedMore;
  std::string payload;
  int closeCode = 0;
};

// Reads client frames. Feed it contiguous bytes with next(); it consumes whole frames only and
// returns at most one event per call, so the caller can stop after any message and hand the rest of
// its bytes back later. After an Error, nothing more is read.
class FrameReader {
 public:
  explicit FrameReader(std::size_t maxMessageBytes) : maxMessage_(maxMessageBytes) {}

  // Looks at `data`, sets `consumed` to the bytes taken (whole frames), and returns the first event
  // they complete. A frame that is not all there yet is left unconsumed.
  Event next(std::string_view data, std::size_t& consumed);

  // True while a fragmented message has started and not ended (its fragments are held here).
  bool midMessage() const { return messageOpcode_ != 0; }

 private:
  Event fail(int code, std::string why);

  const std::size_t maxMessage_;
  std::uint8_t messageOpcode_ = 0;  // opcode of the fragmented message being assembled, 0 when none
  std::string message_;             // its fragments so far
  bool failed_ = false;
};

}  // namespace platform::ws
