#pragma once
// The notification endpoints.
#include "platform/http.hpp"
#include "routers/router/context.hpp"

namespace api::notification {

// GET /v1/notifications?page=N: 200 {"Notifications" (the caller's, newest first, 10 a page),
// "TotalPages"}; 400 when "page" is not an integer; 503 with "Retry-After" when the page or its count
// cannot be read.
void GetNotifications(const router::Context& ctx, platform::http::Request& req, platform::http::Response& res);
// POST /v1/notifications with an AddNotificationRequest: 200 "OK", 400 for a bad body or no
// addressing field, 422 when nobody is addressed.
void AddNotification(const router::Context& ctx, platform::http::Request& req, platform::http::Response& res);

}  // namespace api::notification
