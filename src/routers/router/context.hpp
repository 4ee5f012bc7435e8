#pragma once
// What an API handler behind the access check gets besides its request: who is calling, the outgoing
// messages to the /ws clients, and what group task runs work with.
#include "base/caller.hpp"
#include "modules/grouptasks/runtime.hpp"
#include "platform/http.hpp"
#include "socketclients/outbox.hpp"

namespace router {

struct Context {
  const base::Caller& caller;
  socketclients::Outbox& outbox;
  grouptasks::Runtime& groupTasks;
};

// A handler of a route behind the access check.
using GuardedHandler = void (*)(const Context& ctx, platform::http::Request& req, platform::http::Response& res);

}  // namespace router
