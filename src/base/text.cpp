/*
 * Compares and decodes text one byte at a time, independent of the locale; both public decoders
 * share one loop and differ only in how they treat a malformed escape.
 */
#include "base/text.hpp"

namespace base {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One decoder for both forms: `strict` makes a malformed escape fail instead of being kept.
std::optional<std::string> percentDecode(std::string_view text, bool plusAsSpace, bool strict) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // Both digits must lie inside the text; otherwise -1 marks the escape as malformed, just as
      // a non-hex character does.
      const int hi = i + 2 < text.size() ? hexValue(text[i + 1]) : -1;
      const int lo = i + 2 < text.size() ? hexValue(text[i + 2]) : -1;
      if (hi >= 0 && lo >= 0) {
        // "%2F" gives 2 * 16 + 15 = 47, a slash.
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
      if (strict) return std::nullopt;
      // Only the percent sign is consumed, so what follows is scanned afresh: "%%41" becomes "%A".
      out.push_back(c);
    } else if (c == '+' && plusAsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string toLowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lowerAscii(c);
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

bool istartsWith(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

std::string PercentDecodeLenient(std::string_view text, bool plusAsSpace) {
  // Without strict the decoder has no path to nullopt, so the dereference always finds a value.
  return *percentDecode(text, plusAsSpace, false);
}

std::optional<std::string> PercentDecodeStrict(std::string_view text, bool plusAsSpace) {
  return percentDecode(text, plusAsSpace, true);
}

}  // namespace base
