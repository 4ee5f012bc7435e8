#pragma once
// Standard Base64 (RFC 4648 alphabet, "=" padding). Pure functions; any thread.
#include <optional>
#include <string>
#include <string_view>

namespace base {

// The bytes of `text`; nullopt for a length that is not a multiple of 4, a character outside the
// alphabet (line breaks included) or misplaced padding.
std::optional<std::string> Base64Decode(std::string_view text);
// `bytes` in standard Base64 with padding.
std::string Base64Encode(std::string_view bytes);

}  // namespace base
