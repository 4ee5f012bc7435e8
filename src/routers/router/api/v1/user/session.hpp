#pragma once
// Ending one of the caller's sessions by its public id.
#include "platform/http.hpp"
#include "routers/router/context.hpp"

namespace api::user {

// DELETE /v1/user/session/:idForDeletion: when the caller owns a session with that IdForDeletion, deletes
// it, closes its sockets with 4002 and sends the caller's other profile pages the new session list
// (SentCmdUpdateUserSessions). Answers 200 {"status":"ok"} whether or not such a session existed, 503
// with "Retry-After" when the sessions cannot be read, 500 when it cannot be deleted (nothing is closed
// or sent in either case).
void SignOutSession(const router::Context& ctx, platform::http::Request& req, platform::http::Response& res);

}  // namespace api::user
