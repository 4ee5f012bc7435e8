#pragma once
// The log manager server list.
#include "platform/http.hpp"
#include "routers/router/context.hpp"

namespace api::lmsc {

// GET /v1/lmsc: 200 with every LogManagerServerConnection as a JSON list ([] when there is none); 503
// with "Retry-After" when they cannot be read.
void GetConnectedLogManagerServers(const router::Context& ctx, platform::http::Request& req, platform::http::Response& res);

}  // namespace api::lmsc
