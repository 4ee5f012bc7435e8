#pragma once
// What an API handler behind the access check gets besides its request: who is calling, the outgoing
// messages to the /ws clients, what group task runs work with, and the inventory service's client.
#include "base/caller.hpp"
#include "base/result.hpp"
#include "modules/grouptasks/runtime.hpp"
#include "modules/requestclient/requestclient.hpp"
#include "modules/utils/utils.hpp"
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

// The answer to a handler's own permission check: true when `held` says the permission is held;
// otherwise the request is answered, 401 "Unauthorized" when it is not held and utils::SendUnavailable
// when it could not be read.
inline bool Permitted(const base::Result<bool>& held, platform::http::Response& res) {
  if (held && *held) return true;
  if (held) {
    res.sendStatus(401);
  } else {
    utils::SendUnavailable(res);
  }
  return false;
}

// A handler of a route behind the access check.
using GuardedHandler = void (*)(const Context& ctx, platform::http::Request& req, platform::http::Response& res);

}  // namespace router
