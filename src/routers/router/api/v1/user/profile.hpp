#pragma once
// The caller's own profile.
#include "platform/http.hpp"
#include "routers/router/context.hpp"

namespace api::user {

// GET /v1/user/profile: 200 {"Email", "Sessions" (with live ConnectionStatus, never the tokens),
// "ApiKeys" (each token shown by its first 8 characters and "…")}; 503 with "Retry-After" when any of
// them cannot be read.
void GetUserProfile(const router::Context& ctx, platform::http::Request& req, platform::http::Response& res);

}  // namespace api::user
