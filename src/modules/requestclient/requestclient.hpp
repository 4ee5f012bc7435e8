#pragma once
// The one client of the inventory service (Storix). Every request carries the server's own token as
// "Authorization: Token <token>"; the token never appears in a log line, an error text or a URL.
// Requests run inside jobs of a StorixClient, which bounds how many run at once and how many bytes
// their answers hold, so that a slow, hung or flooding service costs the rest of the server nothing
// but the client's own threads.
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/bytebudget.hpp"
#include "base/clock.hpp"
#include "base/result.hpp"
#include "modules/requestclient/limiter.hpp"
#include "platform/httpclient.hpp"

namespace requestclient {

// A service that accepts the connection but never answers must not hold a slot for long: every
// request gives up after these limits and then reads as "not reachable" (status 0).
inline constexpr std::chrono::milliseconds kStorixConnectTimeout{5000};
inline constexpr std::chrono::milliseconds kStorixTotalTimeout{10000};
// Answers are held in memory (thumbnails are passed on whole); a larger answer is abandoned as soon as
// it passes this size and reads as "not reachable", with a console error.
inline constexpr std::size_t kStorixMaxAnswerBytes = 16u << 20;

// Error code (kind OutsideService) of a job that got no slot within StorixLimits::slotWait. Routes
// answer it 503 "Service Unavailable" with "Retry-After: 1".
inline constexpr unsigned kNoSlot = 503;

struct StorixApiResponse {
  long StatusCode = 0;  // 0 when no answer arrived
  std::string Body;     // empty for 401, 404 and when no answer arrived
  // The bytes of Body taken from the client's budget of bytes in flight; given back when dropped.
  base::ByteBudget::Share Held;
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
// - No answer (refused, unresolved, broken, time limit, answer too large, or an answer that would pass
//   `budget`): status 0, empty body; the last two with a console error.
// - Any other status: that status and the body as received, its bytes held in `Held`.
// Blocks the calling thread; the routes call it only inside StorixClient jobs.
base::Result<StorixApiResponse> StorixApiRequestClient(std::string_view requestMethod, const std::string& url);

// The same over another transport, the answer's bytes taken from `budget` when one is given.
base::Result<StorixApiResponse> StorixApiRequestClient(std::string_view requestMethod, const std::string& url,
                                                       const Transport& transport,
                                                       base::ByteBudget* budget = nullptr);

struct StorixLimits {
  // Inventory requests (jobs) running at once (STORIX_MAX_CONCURRENT_REQUESTS).
  std::size_t maxConcurrentRequests = 4;
  // How long a job may wait for a slot before it is refused with kNoSlot.
  std::chrono::milliseconds slotWait{1000};
  // Bytes all answers hold together while they arrive and until they have been sent on
  // (STORIX_MAX_BYTES_IN_FLIGHT).
  std::size_t maxBytesInFlight = 64u << 20;
};

// The inventory service as the routes use it: jobs on threads of its own, a bounded number at once,
// and one process-wide budget for the bytes of the answers. main owns the one instance.
class StorixClient {
 public:
  // Starts the job threads. `clock` measures the slot waits and must outlive the client.
  StorixClient(const StorixLimits& limits, base::Clock& clock, Transport transport = platform::httpclient::Send);

  // Runs `job` on a slot, or `busy` when no slot frees within the wait (see CallLimiter::submit: each
  // runs on a thread of the client, never on the caller's). Any thread.
  void submit(CallLimiter::Job job, CallLimiter::Job busy) { limiter_.submit(std::move(job), std::move(busy)); }

  // StorixApiRequestClient over this client's transport and budget. Call it from a job.
  base::Result<StorixApiResponse> request(std::string_view requestMethod, const std::string& url) {
    return StorixApiRequestClient(requestMethod, url, transport_, &budget_);
  }

  // The bytes in flight; answers built from what the service sent hold their share of it until sent.
  base::ByteBudget& budget() { return budget_; }

  // Refuses what waits, lets running jobs end, joins the threads (tests; the server never stops it).
  void stop() { limiter_.stop(); }

 private:
  const Transport transport_;
  base::ByteBudget budget_;
  CallLimiter limiter_;  // last: its threads end before the rest goes
};

}  // namespace requestclient
