#pragma once
// SHA-1, kept only for the WebSocket handshake's accept key (a digest of a short public text, where the
// protocol fixes the algorithm). Never use it for secrets: stored tokens use SHA-256. Pure; any thread.
#include <array>
#include <cstdint>
#include <string_view>

namespace base {

// The 20-byte SHA-1 digest of `text`.
std::array<std::uint8_t, 20> Sha1(std::string_view text);

}  // namespace base
