#pragma once
// The HTTP route table of the server.
#include "modules/grouptasks/runtime.hpp"
#include "platform/http.hpp"

namespace router {

// Registers every route on `r`: the API under /v1 and, after it, the static files of
// Cfg.FolderPaths.PublicStatic at "/". The group task routes work with `groupTasks`. Called once at
// start, before the server listens.
void SetupRoutes(platform::http::Router& r, grouptasks::Runtime& groupTasks);

}  // namespace router
