#pragma once
// Outbound HTTP over libcurl (no redirects followed). Blocking; call it from a worker or shipper thread.
#include <chrono>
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
};

struct Response {
  // 0 when no answer arrived (no connection, no host, time limit).
  long status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Set when the request could not be made at all or failed in transport.
  std::string error;
  // True only when the URL itself could not be used (empty, malformed, unsupported scheme).
  bool badUrl = false;
};

Response Send(const Request& request);

}  // namespace platform::httpclient
