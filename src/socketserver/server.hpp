#pragma once
// The /ws endpoint: admission of the upgrade by the login session named in the "auth" query value,
// and the wiring of each connection's reader events into the hub.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "modules/database/records.hpp"
#include "platform/http.hpp"
#include "socketserver/hub.hpp"

namespace socketserver {

// Lower inbound limits than the endpoint's defaults, for tests; 0 keeps a default.
struct WebSocketLimits {
  std::size_t heldBytes = 0;       // bytes that unfinished messages of all connections may hold (64 MiB)
  unsigned messageSeconds = 0;     // time an unfinished message may take (10 s)
};

// Installs the /ws endpoint on the server (admission, reader events into `hub`, limits). A connection
// admitted without values (unknown session) hands nothing on and keeps nothing it is sent; it is
// dropped 5 s after the hub's close frame unless the peer answers it first. Call once before
// server.run(); `hub` must outlive the server.
void WebSocketServer(platform::http::Server& server, Hub& hub, WebSocketLimits limits = {});

// The admission step: 426 "Upgrade Required" for a request that is not a WebSocket upgrade; 401
// "Unauthorized" when "auth" is not exactly 36 bytes (no database access then); otherwise admits,
// setting "sessionId" (the stored session id) and "userId" when both the session and its user exist
// and the user is not deactivated, no values when either is missing or the user is deactivated (the hub
// closes the connection with 4001), and only kAdmissionUnavailable when either cannot be read (the hub
// closes it with 1013). Worker threads.
bool AdmitWebSocket(database::Database& db, const platform::http::Request& req, platform::http::Response& res,
                    std::map<std::string, std::string>& locals);

// The first value of `name` in a raw query string, percent-decoded ("+" read as a space); nullopt when
// the key is absent.
std::optional<std::string> QueryValue(std::string_view query, std::string_view name);

}  // namespace socketserver
