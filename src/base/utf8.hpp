#pragma once
// UTF-8 repair for text that leaves the process: database columns are utf8mb4 and JSON must be valid
// UTF-8, while script output, file names and client strings may hold any bytes.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace structs {

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool IsValidUtf8(std::string_view text);

// Returns `text` with every ill-formed sequence replaced by U+FFFD (one replacement per maximal
// ill-formed subpart, the Unicode-recommended practice). Valid text comes back unchanged.
std::string ToValidUtf8(std::string_view text);

// The longest prefix of valid UTF-8 `text` that has at most `maxBytes` bytes and ends on a character
// boundary (no character is cut in half).
std::string_view TruncateUtf8(std::string_view text, std::size_t maxBytes);

// ToValidUtf8 over text that arrives in pieces (a pipe read chunk by chunk), without building the whole
// result: the pieces handed to `out` by feed() and finish() joined are exactly ToValidUtf8 of all the
// bytes fed. A character cut by the end of a fed piece (at most three bytes) is held back until the next
// piece completes or breaks it. One producer; not thread-safe.
class Utf8Repairer {
 public:
  using Out = std::function<void(std::string_view)>;
  void feed(std::string_view bytes, const Out& out);
  // The input has ended: a held-back character cut short is replaced.
  void finish(const Out& out);

 private:
  char held_[4] = {};
  std::size_t heldSize_ = 0;
};

}  // namespace structs
