/*
 * Builds the complete HTTP response to a WebSocket upgrade request as text, without any I/O,
 * testing the version before the key.
 */
#include "platform/ws_handshake.hpp"

#include "platform/wsproto.hpp"

namespace platform::http::detail {

WsHandshakeAnswer AnswerUpgrade(std::string_view key, std::string_view version) {
  // Compared as exact text, so an empty version or "013" gets the 426 too, whatever the key.
  if (version != "13") {
    return {"HTTP/1.1 426 Upgrade Required\r\nSec-WebSocket-Version: 13\r\nContent-Length: 0\r\n"
            "Connection: close\r\n\r\n",
            false};
  }
  if (!ws::ValidClientKey(key)) {
    return {"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", false};
  }
  // No Content-Length here: what follows the empty line is WebSocket frames, not a body.
  return {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
              ws::AcceptKey(key) + "\r\nVary: Origin\r\nAccess-Control-Allow-Origin: *\r\n\r\n",
          true};
}

}  // namespace platform::http::detail
