#include "routers/router/router.hpp"

#include "modules/config/config.hpp"

namespace router {

void SetupRoutes(platform::http::Router& r) {
  // Static files come last: a request that names no file goes on to the routes registered after them
  // (the /ws admission and endpoint).
  r.staticFiles("/", config::Cfg.FolderPaths.PublicStatic);
}

}  // namespace router
