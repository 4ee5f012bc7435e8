#pragma once
// What an API handler behind the access check gets besides its request: who is calling, the outgoing
// messages to the /ws clients, what group task runs work with, and the inventory service's client.
#include <string_view>

#include "base/caller.hpp"
#include "base/result.hpp"
#include "modules/grouptasks/runtime.hpp"
#include "modules/logger/logger.hpp"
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

// True when `read` holds its value. Otherwise logs `format` with `args` (it says what could not be read,
// "Failed to read the API keys of user %s"), then ": " and the error, and answers the request with
// utils::SendUnavailable: a read that failed is never answered as if nothing were stored.
template <class T, class... A>
bool Readable(const base::Result<T>& read, platform::http::Response& res, std::string_view format, const A&... args) {
  if (read) return true;
  logger::Error("%s: %s", logger::Sprintf(format, args...), read.error().message);
  utils::SendUnavailable(res);
  return false;
}

// As Readable, for a row that may be missing: "no such row" counts as read.
template <class T, class... A>
bool ReadableOrMissing(const base::Result<T>& read, platform::http::Response& res, std::string_view format,
                       const A&... args) {
  return (!read && read.error().notFound()) || Readable(read, res, format, args...);
}

// A handler of a route behind the access check.
using GuardedHandler = void (*)(const Context& ctx, platform::http::Request& req, platform::http::Response& res);

}  // namespace router
