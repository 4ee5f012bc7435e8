#pragma once
// The HTTP route table of the server.
#include "modules/grouptasks/runtime.hpp"
#include "platform/http.hpp"
#include "routers/router/routes.hpp"

namespace router {

// Registers every route on `r`: the API under /v1 and, after it, the static files of
// Cfg.FolderPaths.PublicStatic at "/". Called once at start, before the server listens; `services`
// must outlive the router.
void SetupRoutes(platform::http::Router& r, Services& services);

}  // namespace router
