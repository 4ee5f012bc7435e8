#pragma once
// The HTTP route table of the API under /v1.
#include "modules/grouptasks/runtime.hpp"
#include "platform/http.hpp"

namespace router {

// Registers every /v1 route in table order on `router`: the login and the equipment thumbnail without
// an access check, every other route behind requestAccessValidation. Handlers that are not built yet
// answer 501 "Not Implemented". The group task routes work with `groupTasks`. Call once at start-up,
// before the static files.
void RegisterApiRoutes(platform::http::Router& router, grouptasks::Runtime& groupTasks);

}  // namespace router
