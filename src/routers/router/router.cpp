#include "routers/router/router.hpp"

#include "modules/config/config.hpp"
#include "routers/router/routes.hpp"

namespace router {

void SetupRoutes(platform::http::Router& r, Services& services) {
  RegisterApiRoutes(r, services);
  // Static files come after the API: a request that names no file goes on to the routes registered
  // later (the /ws admission and endpoint).
  r.staticFiles("/", config::Cfg.FolderPaths.PublicStatic);
}

}  // namespace router
