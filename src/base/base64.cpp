/*
 * Converts between bytes and Base64 text by passing each group of three bytes, or four characters
 * of six bits, through one 24-bit integer, with a single alphabet string serving both directions.
 */
#include "base/base64.hpp"

#include <algorithm>

namespace base {
namespace {

// A character's position is its value, from 'A' = 0 to '/' = 63; '=' is absent, so the decoder
// handles it before the lookup.
constexpr std::string_view kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64Value(char c) {
  const std::size_t i = kBase64Alphabet.find(c);
  return i == std::string_view::npos ? -1 : static_cast<int>(i);
}

}  // namespace

std::optional<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  // Three bytes per group is the upper bound; padding leaves one or two unused. Empty text yields
  // an empty string, not nullopt.
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int padding = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      if (c == '=') {
        // Padding only in the last group, only in its last two places, and nothing but padding after it.
        if (!last || k < 2) return std::nullopt;
        ++padding;
        v[k] = 0;
        continue;
      }
      if (padding > 0) return std::nullopt;
      v[k] = base64Value(c);
      if (v[k] < 0) return std::nullopt;
    }
    // "TWE=" gives 19, 22, 4 and 0, which pack to 0x4D6100; one padding character drops the last
    // byte, leaving "Ma".
    const unsigned triple = (unsigned(v[0]) << 18) | (unsigned(v[1]) << 12) | (unsigned(v[2]) << 6) | unsigned(v[3]);
    out.push_back(static_cast<char>((triple >> 16) & 0xFF));
    if (padding < 2) out.push_back(static_cast<char>((triple >> 8) & 0xFF));
    if (padding < 1) out.push_back(static_cast<char>(triple & 0xFF));
  }
  return out;
}

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    // Without the unsigned cast, a byte above 0x7F could sign-extend and overwrite the higher bits
    // of the group.
    unsigned triple = static_cast<unsigned char>(bytes[i]) << 16;
    if (n > 1) triple |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (n > 2) triple |= static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(kBase64Alphabet[(triple >> 18) & 63]);
    out.push_back(kBase64Alphabet[(triple >> 12) & 63]);
    out.push_back(n > 1 ? kBase64Alphabet[(triple >> 6) & 63] : '=');
    out.push_back(n > 2 ? kBase64Alphabet[triple & 63] : '=');
  }
  return out;
}

}  // namespace base
