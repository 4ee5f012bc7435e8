#pragma once
// Byte-wise text helpers shared by every layer: ASCII case folding and percent decoding. Pure; any
// thread.
#include <optional>
#include <string>
#include <string_view>

namespace base {

// `c` with A-Z folded to a-z; every other byte unchanged.
constexpr char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// `text` with A-Z folded to a-z.
std::string toLowerAscii(std::string_view text);
// Equal when folded to lower case ASCII; bytes outside A-Z must match exactly.
bool iequals(std::string_view a, std::string_view b);
// True when `text` begins with `prefix`, compared as iequals does.
bool istartsWith(std::string_view text, std::string_view prefix);

// "%XY" sequences decoded to their byte; with `plusAsSpace` a "+" is a space (form encoding). A "%"
// that is not followed by two hex digits is kept as it is.
std::string PercentDecodeLenient(std::string_view text, bool plusAsSpace);
// The same, but nullopt when a "%" is not followed by two hex digits.
std::optional<std::string> PercentDecodeStrict(std::string_view text, bool plusAsSpace);

}  // namespace base
