/*
 * Lower-cases UTF-8 text in one left-to-right pass: decode a code point, map it, append the
 * encoded result. The mapping asks the C library's C.UTF-8 locale and falls back to a built-in
 * table when that locale cannot be created. Decoding replaces malformed bytes and the mapping
 * rejects results that are not scalar values, so the encoder is given code points that UTF-8 can
 * represent.
 */
#include "modules/systempermissions/lowercase.hpp"

#include <locale.h>
#include <wctype.h>

namespace systempermissions {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool isEven(char32_t c) { return c % 2 == 0; }

// Decodes the code point at s[i] and advances i; an invalid sequence yields U+FFFD and one byte.
char32_t decode(std::string_view s, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  std::size_t len;
  char32_t c;
  // Bounds of the second byte, narrowed below to refuse overlong forms, surrogates and values
  // above 0x10FFFF. E0 9F BF, for example, would give 0x7FF, which fits in two bytes.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    c = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    c = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    ++i;
    return kReplacement;
  }
  // The length test must come first, since it keeps byte(i + 1) inside the text. Only one byte is
  // consumed on failure, so E2 41 yields U+FFFD and then 'A'.
  if (i + len > s.size() || byte(i + 1) < lo || byte(i + 1) > hi) {
    ++i;
    return kReplacement;
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (k > 1 && (byte(i + k) < 0x80 || byte(i + k) > 0xBF)) {
      ++i;
      return kReplacement;
    }
    // Each continuation byte adds six bits: CE A3 gives 0x0E, then 0x380 | 0x23 = 0x3A3.
    c = (c << 6) | (byte(i + k) & 0x3F);
  }
  i += len;
  return c;
}

// Picks the shortest form by value and checks nothing, so the caller must pass a scalar value.
// 0x3C3 becomes CF 83.
void encode(char32_t c, std::string& out) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool isScalarValue(char32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

}  // namespace

char32_t LowerRuneFromTable(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  if (c <= 0xFF) return (c >= 0xC0 && c <= 0xDE && c != 0xD7) ? c + 32 : c;
  if (c <= 0x17F) {  // Latin Extended-A: upper/lower pairs, upper on the even or the odd code point
    // This one and 0x178 have lower cases outside the block, so the parity rules below leave them
    // out.
    if (c == 0x130) return 'i';
    if (c == 0x178) return 0xFF;
    if (c <= 0x12F || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) return isEven(c) ? c + 1 : c;
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return isEven(c) ? c : c + 1;
    // Reached by 0x131, 0x138, 0x149 and 0x17F, which belong to no pair here.
    return c;
  }
  if (c >= 0x370 && c <= 0x3FF) {  // Greek and Coptic
    switch (c) {
      case 0x370: case 0x372: case 0x376: return c + 1;
      case 0x37F: return 0x3F3;
      case 0x386: return 0x3AC;
      case 0x38C: return 0x3CC;
      case 0x38E: return 0x3CD;
      case 0x38F: return 0x3CE;
      case 0x3CF: return 0x3D7;
      case 0x3F4: return 0x3B8;
      case 0x3F7: return 0x3F8;
      case 0x3F9: return 0x3F2;
      case 0x3FA: return 0x3FB;
      case 0x3FD: return 0x37B;
      case 0x3FE: return 0x37C;
      case 0x3FF: return 0x37D;
      default: break;
    }
    if (c >= 0x388 && c <= 0x38A) return c + 37;
    // 0x3A2 is unassigned, hence the gap between the two ranges.
    if ((c >= 0x391 && c <= 0x3A1) || (c >= 0x3A3 && c <= 0x3AB)) return c + 32;
    if (c >= 0x3D8 && c <= 0x3EF) return isEven(c) ? c + 1 : c;
    return c;
  }
  if (c >= 0x400 && c <= 0x52F) {  // Cyrillic and Cyrillic Supplement
    if (c <= 0x40F) return c + 80;
    if (c <= 0x42F) return c + 32;
    if ((c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF) || c >= 0x4D0) return isEven(c) ? c + 1 : c;
    if (c == 0x4C0) return 0x4CF;
    // Here the upper case is odd: 0x4C1 gives 0x4C2. 0x4CF stays out because it pairs with 0x4C0.
    if (c >= 0x4C1 && c <= 0x4CE) return isEven(c) ? c : c + 1;
    return c;
  }
  return c;
}

char32_t LowerRune(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  // newlocale/towlower_l leave the process's global locale alone, so this is safe on any thread.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (utf8 != static_cast<locale_t>(nullptr)) {
    const auto lower = static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8));
    // A result that could not be encoded is dropped in favour of the input.
    return isScalarValue(lower) ? lower : c;
  }
  return LowerRuneFromTable(c);
}

std::string ToLowerUtf8(std::string_view text) {
  std::string out;
  // Only an estimate: one malformed byte grows to the three bytes of U+FFFD.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = decode(text, i);
    encode(LowerRune(c), out);
  }
  return out;
}

}  // namespace systempermissions
