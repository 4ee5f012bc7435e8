#include "routers/router/routes.hpp"

#include <string_view>
#include <vector>

#include "routers/router/access.hpp"
#include "routers/router/api/v1/adminArea/adminarea.hpp"
#include "routers/router/api/v1/equipment/equipment.hpp"
#include "routers/router/api/v1/grouptasks/grouptasks.hpp"
#include "routers/router/api/v1/logmanagerserverconnections/lmsc.hpp"
#include "routers/router/api/v1/machines/machines.hpp"
#include "routers/router/api/v1/notification/notification.hpp"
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

struct Route {
  std::string_view method;
  std::string_view path;
  bool accessCheck;
  Handler handler;
};

}  // namespace

void RegisterApiRoutes(platform::http::Router& router, grouptasks::Runtime& groupTasks) {
  const auto withGroupTasks = [&groupTasks](void (*handler)(grouptasks::Runtime&, Request&, Response&)) {
    return Handler([&groupTasks, handler](Request& req, Response& res) { handler(groupTasks, req, res); });
  };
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
      {"GET", "/grouptasks/:category", true, api::grouptasks::GetGroupTasks},
      {"POST", "/grouptasks/start", true, withGroupTasks(api::grouptasks::StartGroupTask)},
      {"GET", "/grouptasks/:category/steps/:groupTaskId", true, withGroupTasks(api::grouptasks::GetGroupTaskSteps)},
      {"GET", "/equipment/documentations/:stockItemId", true, api::equipment::GetEquipmentDocumentations},
      {"POST", "/equipment/documentation/create", true, api::equipment::CreateEquipmentDocumentation},
      {"GET", "/equipment/documentation/:stockItemId/:documentationId", true,
       api::equipment::GetEquipmentDocumentation},
      {"POST", "/equipment/documentation/edit", true, api::equipment::EditEquipmentDocumentation},
      {"GET", "/equipment/thumbnail/:stockItemId", false, api::equipment::GetEquipmentThumbnail},
      {"GET", "/adminarea/roles", true, api::adminarea::GetRoles},
      {"GET", "/notifications", true, api::notification::GetNotifications},
      {"POST", "/notifications", true, api::notification::AddNotification},
      {"POST", "/machines", true, api::machines::GetMachines},
      {"GET", "/lmsc", true, api::lmsc::GetConnectedLogManagerServers},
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
