#include "routers/router/routes.hpp"

#include <string_view>
#include <utility>
#include <vector>

#include "modules/logger/logger.hpp"
#include "routers/router/access.hpp"
#include "routers/router/api/v1/adminArea/adminarea.hpp"
#include "routers/router/api/v1/equipment/equipment.hpp"
#include "routers/router/api/v1/grouptasks/grouptasks.hpp"
#include "routers/router/api/v1/logmanagerserverconnections/lmsc.hpp"
#include "routers/router/api/v1/machines/machines.hpp"
#include "routers/router/api/v1/notification/notification.hpp"
#include "routers/router/api/v1/scanners/scanners.hpp"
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

using platform::http::RunOn;

// A route either open to everybody (`open`) or behind the access check (`guarded`). Routes whose
// handler, like the access check, only computes and reads or writes the database run on a fiber
// (`guardedOnFiber`); everything that may block otherwise (bcrypt, the inventory service, files,
// scripts) stays on the worker pool.
struct Route {
  std::string_view method;
  std::string_view path;
  Handler open;
  GuardedHandler guarded = nullptr;
  RunOn runOn = RunOn::kWorker;
};

Route open(std::string_view method, std::string_view path, Handler handler) {
  return Route{method, path, std::move(handler)};
}

Route guarded(std::string_view method, std::string_view path, GuardedHandler handler) {
  return Route{method, path, {}, handler};
}

Route guardedOnFiber(std::string_view method, std::string_view path, GuardedHandler handler) {
  return Route{method, path, {}, handler, RunOn::kFiber};
}

// A refused caller gets 401, except when the database could not be read: the session or key may well
// be valid, and a 401 would make the client drop it, so the answer asks it to come back instead.
void refuse(const base::Error& why, Response& res) {
  if (why.kind != base::ErrorKind::Database) return res.sendStatus(401);
  logger::Error("Access check could not read the database: %s", why.message);
  utils::SendUnavailable(res);
}

}  // namespace

void RegisterApiRoutes(platform::http::Router& router, Services& services) {
  // In registration order. Only the login and the equipment thumbnail are reachable without a session
  // or an API key.
  const std::vector<Route> routes{
      open("POST", "/user/auth/login",
           [&services](Request& req, Response& res) { api::user::UserLogin(services.loginThrottle, req, res); }),
      guarded("DELETE", "/user/auth/logout", api::user::UserLogout),
      guarded("DELETE", "/user/session/:idForDeletion", api::user::SignOutSession),
      guarded("POST", "/user/avatar", api::user::UpdateAvatar),
      guardedOnFiber("GET", "/user/profile", api::user::GetUserProfile),
      guardedOnFiber("GET", "/user", api::user::UserInfo),
      guardedOnFiber("GET", "/users", api::users::GetUsers),
      guardedOnFiber("GET", "/grouptasks/:category", api::grouptasks::GetGroupTasks),
      guarded("POST", "/grouptasks/start", api::grouptasks::StartGroupTask),
      guardedOnFiber("GET", "/grouptasks/:category/steps/:groupTaskId", api::grouptasks::GetGroupTaskSteps),
      guarded("POST", "/grouptasks/:category/cancel/:groupTaskId", api::grouptasks::CancelGroupTask),
      guarded("GET", "/equipment/documentations/:stockItemId", api::equipment::GetEquipmentDocumentations),
      guarded("POST", "/equipment/documentation/create", api::equipment::CreateEquipmentDocumentation),
      guarded("GET", "/equipment/documentation/:stockItemId/:documentationId",
              api::equipment::GetEquipmentDocumentation),
      guarded("POST", "/equipment/documentation/edit", api::equipment::EditEquipmentDocumentation),
      open("GET", "/equipment/thumbnail/:stockItemId",
           [&services](Request& req, Response& res) {
             api::equipment::GetEquipmentThumbnail(services.thumbnails, req, res);
           }),
      guardedOnFiber("GET", "/adminarea/roles", api::adminarea::GetRoles),
      guardedOnFiber("GET", "/notifications", api::notification::GetNotifications),
      guarded("POST", "/notifications", api::notification::AddNotification),
      guarded("POST", "/machines", api::machines::GetMachines),
      guardedOnFiber("GET", "/lmsc", api::lmsc::GetConnectedLogManagerServers),
      guardedOnFiber("GET", "/scanners", api::scanners::GetScanners),
  };

  auto v1 = router.group("/v1");
  for (const Route& route : routes) {
    if (!route.guarded) {
      v1.add(route.method, route.path, route.open);
      continue;
    }
    v1.add(
        route.method, route.path,
        [&services, handler = route.guarded](Request& req, Response& res) {
          auto caller = services.access.requestAccessValidation(req);
          if (!caller) return refuse(caller.error(), res);
          handler(Context{*caller, services.outbox, services.groupTasks, services.storix}, req, res);
        },
        route.runOn);
  }
}

}  // namespace router
