#pragma once
// Outbound HTTP over libcurl (no redirects followed). Blocking; call it from a worker or shipper thread.
// Each thread reuses its own connection handle, so keep-alive connections to the same host are reused.
#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace platform::httpclient {

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds connectTimeout{0};  // 0 = library default
  std::chrono::milliseconds totalTimeout{0};    // 0 = none
  // Bytes of the answer body kept; the rest is read and discarded. 0 = no limit.
  std::size_t maxResponseBytes = 0;
};

struct Response {
  // 0 when no answer arrived (no connection, no host, time limit).
  long status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Set when the request could not be made at all or failed in transport.
  std::string error;
  // True only when the URL itself could not be used: empty, malformed, not absolute, or a scheme other
  // than http and https. Nothing was sent then.
  bool badUrl = false;
};

// Sends one request and waits for the whole answer. Never throws. A header name or value holding CR,
// LF or NUL is refused (error set, nothing sent). Loopback hosts never go through a proxy.
Response Send(const Request& request);

}  // namespace platform::httpclient
