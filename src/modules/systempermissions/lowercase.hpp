#pragma once
// Unicode lower-casing of UTF-8 text, one code point at a time (simple case mapping, no special
// casing: "ΣΟΦΙΑ" gives "σοφια"). Thread-safe; touches no global locale.
#include <string>
#include <string_view>

namespace systempermissions {

// Lower-cases every code point. A byte that does not start a valid UTF-8 sequence becomes U+FFFD, so
// the result is always valid UTF-8.
std::string ToLowerUtf8(std::string_view text);

// The lower case of one code point from the C library's Unicode tables (C.UTF-8), or from our own
// table for ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic when that locale is missing.
char32_t LowerRune(char32_t c);
// Our own table alone (exposed so it can be checked against the C library).
char32_t LowerRuneFromTable(char32_t c);

}  // namespace systempermissions
