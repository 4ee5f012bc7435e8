#pragma once
// UTF-8 repair for text that leaves the process: database columns are utf8mb4 and JSON must be valid
// UTF-8, while script output, file names and client strings may hold any bytes.
#include <cstddef>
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

}  // namespace structs
