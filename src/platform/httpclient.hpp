#pragma once
// Outbound HTTP over libcurl (no redirects followed). Blocking; call it from a worker or shipper thread.
// Each thread reuses its own connection handle, so keep-alive connections to the same host are reused.
#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "base/bytebudget.hpp"
#include "base/result.hpp"

namespace platform::httpclient {

// Error codes (kind OutsideService) of an answer that was abandoned while it arrived.
inline constexpr unsigned kAnswerTooLarge = 1;  // longer than Request::maxResponseBytes (abandonOverLimit)
inline constexpr unsigned kOverBudget = 2;      // Request::budgetShare could not take its next bytes

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds connectTimeout{0};  // 0 = library default
  std::chrono::milliseconds totalTimeout{0};    // 0 = none
  // Bytes of the answer body kept; the rest is read and discarded (or, with abandonOverLimit, the
  // transfer ends at once with the error code kAnswerTooLarge). 0 = no limit.
  std::size_t maxResponseBytes = 0;
  bool abandonOverLimit = false;
  // When set, every byte of the body is taken from this share before it is kept; when the share's
  // budget cannot hold the next piece the transfer ends at once (error code kOverBudget). The share
  // then holds what the body holds, for the caller to keep as long as the body lives.
  base::ByteBudget::Share* budgetShare = nullptr;
};

// An answer that arrived, whatever its status.
struct Response {
  long status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// Sends one request and waits for the whole answer. Never throws. Loopback hosts never go through a
// proxy. The error when no answer arrived:
// - InvalidInput: the URL cannot be used (empty, malformed, not absolute, a scheme other than http and
//   https); nothing was sent. The message reads "parse \"<url>\": <reason>" before the transfer starts.
// - Internal: a header name or value holding CR, LF or NUL, a method that cannot be sent, or no
//   connection handle; nothing was sent.
// - OutsideService: no answer (no connection, no host, time limit, broken transfer), curl's text; an
//   answer abandoned for its size carries the code kAnswerTooLarge or kOverBudget.
base::Result<Response> Send(const Request& request);

}  // namespace platform::httpclient
