#include "routers/router/routes.hpp"

#include <string_view>
#include <vector>

#include "routers/router/access.hpp"
#include "routers/router/api/v1/user/auth.hpp"
#include "routers/router/api/v1/user/avatar.hpp"
#include "routers/router/api/v1/user/profile.hpp"
#include "routers/router/api/v1/user/session.hpp"
#include "routers/router/api/v1/user/user.hpp"
#include "routers/router/api/v1/users/users.hpp"

namespace router {
namespace {

using platform::http::Handler;
using platform::http::Request;
using platform::http::Response;

// Stands in for a handler that is not built yet: the route exists, answers, and never crashes.
void notImplemented(Request&, Response& res) { res.text(501, "Not Implemented"); }

struct Route {
  std::string_view method;
  std::string_view path;
  bool accessCheck;
  Handler handler;
};

}  // namespace

void RegisterApiRoutes(platform::http::Router& router) {
  // In registration order. Only the login and the equipment thumbnail are reachable without a session
  // or an API key.
  const std::vector<Route> routes{
      {"POST", "/user/auth/login", false, api::user::UserLogin},
      {"DELETE", "/user/auth/logout", true, api::user::UserLogout},
      {"DELETE", "/user/session/:idForDeletion", true, api::user::SignOutSession},
      {"POST", "/user/avatar", true, api::user::UpdateAvatar},
      {"GET", "/user/profile", true, api::user::GetUserProfile},
      {"GET", "/user", true, api::user::UserInfo},
      {"GET", "/users", true, api::users::GetUsers},
      {"GET", "/grouptasks/:category", true, notImplemented},                      // GetGroupTasks
      {"POST", "/grouptasks/start", true, notImplemented},                         // StartGroupTask
      {"GET", "/grouptasks/:category/steps/:groupTaskId", true, notImplemented},  // GetGroupTaskSteps
      {"GET", "/equipment/documentations/:stockItemId", true, notImplemented},    // GetEquipmentDocumentations
      {"POST", "/equipment/documentation/create", true, notImplemented},          // CreateEquipmentDocumentation
      {"GET", "/equipment/documentation/:stockItemId/:documentationId", true,
       notImplemented},                                                             // GetEquipmentDocumentation
      {"POST", "/equipment/documentation/edit", true, notImplemented},            // EditEquipmentDocumentation
      {"GET", "/equipment/thumbnail/:stockItemId", false, notImplemented},        // GetEquipmentThumbnail
      {"GET", "/adminarea/roles", true, notImplemented},                           // GetRoles
      {"GET", "/notifications", true, notImplemented},                             // GetNotifications
      {"POST", "/notifications", true, notImplemented},                            // AddNotification
      {"POST", "/machines", true, notImplemented},                                 // GetMachines
      {"GET", "/lmsc", true, notImplemented},                                      // GetConnectedLogManagerServers
  };

  auto v1 = router.group("/v1");
  for (const Route& route : routes) {
    if (route.accessCheck) {
      v1.add(route.method, route.path, {requestAccessValidation}, route.handler);
    } else {
      v1.add(route.method, route.path, route.handler);
    }
  }
}

}  // namespace router
