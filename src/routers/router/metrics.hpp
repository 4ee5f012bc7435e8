#pragma once
// GET /metrics: the process's metrics in the Prometheus text format, for a scraper that shows the
// configured token or, when none is configured, for peers on this machine only. No user session is
// looked at.
#include <optional>
#include <string>
#include <string_view>

#include "base/metrics.hpp"
#include "platform/http.hpp"

namespace router {

// True for an IPv4 address in 127.0.0.0/8, the IPv6 loopback ::1 and an IPv4-mapped loopback address
// (::ffff:127.0.0.1), in any form inet_pton reads. Anything else, malformed text included, is false.
bool IsLoopbackAddress(std::string_view address);

// Whether a request may read the metrics: with a non-empty `token`, only when `authorization` is
// "Bearer <token>" (scheme in any case; compared in constant time), else 401; with an empty token, only
// a loopback `peer`, else 403. Returns 200 when allowed.
int MetricsAccess(std::string_view token, std::optional<std::string_view> authorization, std::string_view peer);

// Registers GET /metrics: 200 with `registry` rendered as "text/plain; version=0.0.4",
// or the refusal of MetricsAccess (401 with "WWW-Authenticate: Bearer"). `registry` must outlive `r`.
void RegisterMetricsRoute(platform::http::Router& r, const base::metrics::Registry& registry, std::string token);

}  // namespace router
