#pragma once
// The API route table under /v1.
#include "modules/administration/loginthrottle.hpp"
#include "modules/equipment/thumbnails.hpp"
#include "modules/grouptasks/runtime.hpp"
#include "modules/requestclient/requestclient.hpp"
#include "platform/http.hpp"
#include "routers/router/access.hpp"
#include "socketclients/outbox.hpp"

namespace router {

// What the routes reach besides the database. main owns every member.
struct Services {
  AccessCheck& access;
  socketclients::Outbox& outbox;
  grouptasks::Runtime& groupTasks;
  administration::LoginThrottle& loginThrottle;
  requestclient::StorixClient& storix;
  equipment::Thumbnails& thumbnails;
};

// Registers the API under /v1: the login and the equipment thumbnail as they are, every other route
// behind `services.access`: 401 "Unauthorized" when it refuses, 503 "Service Unavailable" with
// "Retry-After" when it could not read the database. `services` must outlive the router.
void RegisterApiRoutes(platform::http::Router& router, Services& services);

}  // namespace router
