#pragma once
// What an API handler behind the access check gets besides its request: who is calling, the outgoing
// messages to the /ws clients, and what group task runs work with.
#include <string>

#include "base/caller.hpp"
#include "base/result.hpp"
#include "modules/grouptasks/runtime.hpp"
#include "platform/http.hpp"
#include "socketclients/outbox.hpp"

namespace router {

struct Context {
  const base::Caller& caller;
  socketclients::Outbox& outbox;
  grouptasks::Runtime& groupTasks;
};

// Seconds a client is asked to wait before it tries again when the database cannot be read.
inline constexpr int kRetryAfterSeconds = 5;

// 503 "Service Unavailable" with "Retry-After": the answer to a request that could not be served
// because the database could not be read, which says nothing about the caller's session or password.
inline void SendUnavailable(platform::http::Response& res) {
  res.setHeader("Retry-After", std::to_string(kRetryAfterSeconds));
  res.sendStatus(503);
}

// The answer to a handler's own permission check: true when `held` says the permission is held;
// otherwise the request is answered, 401 "Unauthorized" when it is not held and SendUnavailable when it
// could not be read.
inline bool Permitted(const base::Result<bool>& held, platform::http::Response& res) {
  if (held && *held) return true;
  if (held) {
    res.sendStatus(401);
  } else {
    SendUnavailable(res);
  }
  return false;
}

// A handler of a route behind the access check.
using GuardedHandler = void (*)(const Context& ctx, platform::http::Request& req, platform::http::Response& res);

}  // namespace router
