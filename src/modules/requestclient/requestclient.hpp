#pragma once
// The one client of the inventory service (Storix). Every request carries the server's own token as
// "Authorization: Token <token>"; the token never appears in a log line, an error text or a URL.
// Any thread may call; calls share nothing but the read-only configuration.
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "platform/httpclient.hpp"

namespace requestclient {

// A service that accepts the connection but never answers must not hold a worker thread for long:
// every request gives up after these limits and then reads as "not reachable" (status 0).
inline constexpr std::chrono::milliseconds kStorixConnectTimeout{5000};
inline constexpr std::chrono::milliseconds kStorixTotalTimeout{10000};
// Answers are held in memory (thumbnails are passed on whole); a larger answer is dropped and reads as
// "not reachable", with a console error.
inline constexpr std::size_t kStorixMaxAnswerBytes = 16u << 20;

struct StorixApiResponse {
  long StatusCode = 0;  // 0 when no answer arrived
  std::string Body;     // empty for 401, 404 and when no answer arrived
};

// Sends the request the transport is given; the real one is platform::httpclient::Send.
using Transport = std::function<base::Result<platform::httpclient::Response>(const platform::httpclient::Request&)>;

// Sends `requestMethod` to `url` (Cfg.StorixAPI.Base followed by a path) with the server's token and
// waits for the answer; redirects are not followed, nothing is retried.
// - The error (kind OutsideService: the service cannot be asked; console error "Failed to parse
//   request, err: %s") only when the request cannot be prepared: an address that is not an absolute
//   http(s) URL (an empty base included), or a token or method that cannot be sent in a header line.
// - 401: console error "storix not authorized, code: %d", system log line, status 401, empty body.
// - 404: console error "Storix stock item not found, code: %d", system log line, status 404, empty body.
// - No answer (refused, unresolved, broken, time limit, answer too large): status 0, empty body.
// - Any other status: that status and the body as received.
base::Result<StorixApiResponse> StorixApiRequestClient(std::string_view requestMethod, const std::string& url);

// The same over another transport (tests).
base::Result<StorixApiResponse> StorixApiRequestClient(std::string_view requestMethod, const std::string& url,
                                                       const Transport& transport);

}  // namespace requestclient
