// The server's side of the WebSocket opening handshake: what an upgrade request that admission let
// through is answered with. Platform-internal: included by src/platform/*.cpp only.
#pragma once

#include <string>
#include <string_view>

namespace platform::http::detail {

struct WsHandshakeAnswer {
  std::string text;       // the whole HTTP answer, headers and the empty line
  bool accepted = false;  // true for the 101: the connection then opens
};

// The answer to an upgrade request with `key` (Sec-WebSocket-Key) and `version`
// (Sec-WebSocket-Version): 101 with the accept key; 426 naming version 13 for any other version; 400
// for a key that is not the base64 text of 16 bytes. Refusals close the connection.
WsHandshakeAnswer AnswerUpgrade(std::string_view key, std::string_view version);

}  // namespace platform::http::detail
