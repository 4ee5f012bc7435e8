#pragma once
// The scanner list, so that a client can show who uses which scanner before the first
// SentCmdUpdateScannerUsedBy arrives.
#include "platform/http.hpp"
#include "routers/router/context.hpp"

namespace api::scanners {

// GET /v1/scanners: 200 with every scanner as a JSON list of records without "Session" ([] when there is
// none), ordered by name, for a caller holding "scanner.use_scanners", else 401; 503 with "Retry-After"
// when the permission or the list cannot be read.
void GetScanners(const router::Context& ctx, platform::http::Request& req, platform::http::Response& res);

}  // namespace api::scanners
