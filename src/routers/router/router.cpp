#include "routers/router/router.hpp"

#include <utility>

#include "modules/config/config.hpp"
#include "routers/router/routes.hpp"

namespace router {

void SetupRoutes(platform::http::Router& r, Services& services) {
  RegisterApiRoutes(r, services);
  // Static files come after the API: a request that names no file goes on to the routes registered
  // later (the /ws admission and endpoint).
  // Avatars, files published by group task steps and equipment documentation pictures are written into
  // these sub-folders by users and scripts: they are sent sandboxed, and as downloads unless they are
  // of a type that cannot run script.
  platform::http::StaticPolicy policy{.untrustedFolders = {"avatars", "grouptasks", "equipmentdocumentation"}};
  r.staticFiles("/", config::Cfg.FolderPaths.PublicStatic, std::move(policy));
}

}  // namespace router
