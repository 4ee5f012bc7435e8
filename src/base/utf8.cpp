#include "base/utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace structs {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Length of the well-formed sequence starting at text[i], or 0 when it is ill-formed. On failure
// `consumed` is the length of the maximal subpart (at least 1), the bytes one U+FFFD stands for, and
// `cutShort` (when given) tells whether only the end of `text` made it ill-formed.
std::size_t sequenceLength(std::string_view text, std::size_t i, std::size_t& consumed, bool* cutShort = nullptr) {
  if (cutShort != nullptr) *cutShort = false;
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
  const std::uint8_t b0 = byte(i);
  consumed = 1;
  if (b0 < 0x80) return 1;

  std::size_t need;
  std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < need; ++k) {
    if (i + k >= text.size()) {
      if (cutShort != nullptr) *cutShort = true;
      return 0;
    }
    const std::uint8_t b = byte(i + k);
    const std::uint8_t min = k == 1 ? lo : 0x80;
    const std::uint8_t max = k == 1 ? hi : 0xBF;
    if (b < min || b > max) return 0;
    consumed = k + 1;
  }
  return need;
}

}  // namespace

bool IsValidUtf8(std::string_view text) {
  std::size_t consumed = 0;
  for (std::size_t i = 0; i < text.size();) {
    // Runs of ASCII eight bytes at a time: most of what passes here is plain JSON.
    if (i + 8 <= text.size()) {
      std::uint64_t v;
      std::memcpy(&v, text.data() + i, 8);
      if ((v & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<std::uint8_t>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = sequenceLength(text, i, consumed);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string ToValidUtf8(std::string_view text) {
  if (IsValidUtf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  std::size_t consumed = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = sequenceLength(text, i, consumed);
    if (n == 0) {
      out += kReplacement;
      i += consumed;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string_view TruncateUtf8(std::string_view text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  std::size_t end = maxBytes;
  // Step back over continuation bytes to the start of the character that would be cut.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

void Utf8Repairer::feed(std::string_view bytes, const Out& out) {
  // Complete the character held back from the last piece, one byte at a time (it lacks at most three).
  while (heldSize_ > 0 && !bytes.empty()) {
    held_[heldSize_] = bytes.front();
    const std::string_view held(held_, heldSize_ + 1);
    std::size_t consumed = 0;
    bool cutShort = false;
    if (sequenceLength(held, 0, consumed, &cutShort) != 0) {
      out(held);
      bytes.remove_prefix(1);
    } else if (cutShort) {
      ++heldSize_;
      bytes.remove_prefix(1);
      continue;
    } else {
      // The new byte broke the sequence: the held bytes are one ill-formed subpart, and the byte starts
      // what follows.
      out(kReplacement);
    }
    heldSize_ = 0;
  }
  if (bytes.empty()) return;

  // A character cut by the end of this piece starts at the last byte that is not a continuation byte.
  // Such a byte always starts a unit of its own (a sequence or an ill-formed subpart never extends over
  // it), so repairing the text before it alone gives what repairing the whole would.
  std::size_t hold = 0;
  for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
    if ((static_cast<std::uint8_t>(bytes[bytes.size() - back]) & 0xC0) == 0x80) continue;
    std::size_t consumed = 0;
    bool cutShort = false;
    if (sequenceLength(bytes, bytes.size() - back, consumed, &cutShort) == 0 && cutShort) hold = back;
    break;
  }
  const std::string_view body = bytes.substr(0, bytes.size() - hold);
  std::memcpy(held_, bytes.data() + body.size(), hold);
  heldSize_ = hold;

  if (IsValidUtf8(body)) {
    if (!body.empty()) out(body);
    return;
  }
  std::size_t start = 0;
  std::size_t consumed = 0;
  for (std::size_t i = 0; i < body.size();) {
    const std::size_t n = sequenceLength(body, i, consumed);
    if (n != 0) {
      i += n;
      continue;
    }
    if (i > start) out(body.substr(start, i - start));
    out(kReplacement);
    i += consumed;
    start = i;
  }
  if (start < body.size()) out(body.substr(start));
}

void Utf8Repairer::finish(const Out& out) {
  if (heldSize_ == 0) return;
  out(kReplacement);  // a sequence cut short by the end is one maximal subpart
  heldSize_ = 0;
}

}  // namespace structs
