#pragma once
// Login and logout.
#include "modules/administration/loginthrottle.hpp"
#include "platform/http.hpp"
#include "routers/router/context.hpp"

namespace api::user {

// POST /v1/user/auth/login, body {"Username", "Password" (standard Base64)}: 200 {"Session": token} and a
// new session; 400 "Bad Request" for every refusal that would tell a wrong name from a wrong password;
// 401 for a deactivated user with the right password; 503 with "Retry-After" when the user cannot be
// read; 500 when the session cannot be stored (no token is handed out then). An unknown name costs the
// same one bcrypt comparison as a known one. Wrong passwords and unknown names count as failures of
// `throttle` (per account and per peer address); an attempt it refuses is answered 429 with
// "Retry-After" before any password is compared.
void UserLogin(administration::LoginThrottle& throttle, platform::http::Request& req, platform::http::Response& res);

// DELETE /v1/user/auth/logout: deletes the session named by "X-Authorization" (none when the request
// came in by API key), closes its sockets with 4002, answers 201 "Created"; 500 when the session cannot
// be deleted (nothing is closed then).
void UserLogout(const router::Context& ctx, platform::http::Request& req, platform::http::Response& res);

}  // namespace api::user
