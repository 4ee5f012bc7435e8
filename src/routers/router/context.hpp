#pragma once
// What an API handler behind the access check gets besides its request: who is calling, the outgoing
// messages to the /ws clients, what group task runs work with, and the inventory service's client.
#include "base/caller.hpp"
#include "modules/grouptasks/runtime.hpp"
#include "modules/requestclient/requestclient.hpp"
#include "platform/http.hpp"
#include "socketclients/outbox.hpp"

namespace router {

struct Context {
  const base::Caller& caller;
  socketclients::Outbox& outbox;
  grouptasks::Runtime& groupTasks;
  // Lives as long as the process: jobs that answer later may keep this reference, not the Context.
  requestclient::StorixClient& storix;
};

// A handler of a route behind the access check.
using GuardedHandler = void (*)(const Context& ctx, platform::http::Request& req, platform::http::Response& res);

}  // namespace router
