#pragma once
// SHA-256 of a text as 64 lower-case hex digits. Session tokens are stored only as this digest
// (user_sessions.id), so a leaked table or log line never hands out a usable token.
#include <string>
#include <string_view>

namespace base {

// The SHA-256 digest of `data` in lower-case hex. Pure; any thread.
std::string Sha256Hex(std::string_view data);

}  // namespace base
