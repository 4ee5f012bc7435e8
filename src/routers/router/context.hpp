#pragma once
// What an API handler behind the access check gets besides its request: who is calling, and the
// outgoing messages to the /ws clients.
#include "base/caller.hpp"
#include "platform/http.hpp"
#include "socketclients/outbox.hpp"

namespace router {

struct Context {
  const base::Caller& caller;
  socketclients::Outbox& outbox;
};

// A handler of a route behind the access check.
using GuardedHandler = void (*)(const Context& ctx, platform::http::Request& req, platform::http::Response& res);

}  // namespace router
