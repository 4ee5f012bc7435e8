// The WebSocket wire format of the server side: the opening handshake's accept key, frame headers of
// what we send, and an incremental reader of what clients send (masked frames, fragmented messages,
// control frames between fragments, UTF-8 of text) with the bounds of what it holds. No I/O here: the
// connection code feeds bytes in and writes what it is given.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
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
inline constexpr int kClosePolicyViolation = 1008;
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

// The bytes that unfinished inbound messages hold, added up over every reader that shares it, and the
// cap on that sum. Any thread.
class HeldBytes {
 public:
  explicit HeldBytes(std::size_t cap) : cap_(cap) {}
  HeldBytes(const HeldBytes&) = delete;
  HeldBytes& operator=(const HeldBytes&) = delete;

  // Adds `n` and returns true, or returns false and changes nothing when the sum would pass the cap.
  bool take(std::size_t n);
  // Subtracts `n`, which an earlier take() added.
  void give(std::size_t n) { held_.fetch_sub(n, std::memory_order_relaxed); }
  std::size_t held() const { return held_.load(std::memory_order_relaxed); }
  std::size_t cap() const { return cap_; }

 private:
  const std::size_t cap_;
  std::atomic<std::size_t> held_{0};
};

// Reads client frames. Feed it contiguous bytes with next(); it returns at most one event per call, so
// the caller can stop after any message and hand the rest of its bytes back later. The payload of a
// data frame is taken as it arrives (into the message being assembled, or dropped when discarding);
// a frame header and a control frame are taken only whole, so what the caller keeps between calls is
// never more than one control frame. A message, all its fragments together, may be at most
// `maxMessageBytes`; the bytes an unfinished message holds are counted in `held` (when given) from the
// frame header on, before its payload arrives. After an Error, nothing more is read.
class FrameReader {
 public:
  explicit FrameReader(std::size_t maxMessageBytes, std::shared_ptr<HeldBytes> held = nullptr)
      : maxMessage_(maxMessageBytes), held_(std::move(held)) {}
  // Gives back what the unfinished message held.
  ~FrameReader();
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  // Looks at `data`, sets `consumed` to the bytes taken, and returns the first event they complete.
  // Error when the peer broke the protocol (1002, 1007), a message passes its limit (1009), or the
  // bytes it would hold pass the cap of `held` (1008).
  Event next(std::string_view data, std::size_t& consumed);

  // From now on payloads are read and dropped, and only the peer's close frame (or a broken frame) is
  // reported; what the unfinished message held is given back at once. Stays so for good.
  void discard();
  bool discarding() const { return discarding_; }

  // True while a message has started and not ended: a fragment, or part of a frame's payload, has been
  // taken. Never while discarding.
  bool midMessage() const { return !discarding_ && (messageOpcode_ != 0 || inFrame_); }
  // What the unfinished message holds now, as counted in `held`.
  std::size_t heldBytes() const { return taken_; }

 private:
  Event fail(int code, std::string why);
  // Makes room for `needed` bytes of message (the frame being final when `last`), counted in held_.
  bool reserve(std::size_t needed, bool last);
  // Hands the assembled message on and gives its bytes back.
  Event complete();
  // Empties the message and gives back what it held.
  void release();

  const std::size_t maxMessage_;
  const std::shared_ptr<HeldBytes> held_;
  std::uint8_t messageOpcode_ = 0;  // opcode of the message being assembled, 0 when none
  std::string message_;             // its payload so far (capacity counted in taken_)
  std::size_t taken_ = 0;           // bytes counted in held_ for message_
  // The data frame whose payload is being taken.
  bool inFrame_ = false;
  bool frameFin_ = false;
  std::uint64_t frameLeft_ = 0;     // payload bytes still to come
  std::uint8_t frameMask_[4] = {};
  std::size_t maskAt_ = 0;          // position in the mask of the next payload byte
  bool discarding_ = false;
  bool failed_ = false;
};

}  // namespace platform::ws
