#pragma once
// The log manager server list.
#include "platform/http.hpp"

namespace api::lmsc {

// GET /v1/lmsc: 200 with every LogManagerServerConnection as a JSON list ([] when there is none).
void GetConnectedLogManagerServers(platform::http::Request& req, platform::http::Response& res);

}  // namespace api::lmsc
