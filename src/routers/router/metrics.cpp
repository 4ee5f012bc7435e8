/*
 * Serves the metrics route, with the decision kept apart from the HTTP handling. The handler
 * passes the configured token, the Authorization header and the peer address to MetricsAccess,
 * which consults IsLoopbackAddress only when no token is set. The registry is rendered only after
 * a 200.
 */
#include "routers/router/metrics.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "base/sha256.hpp"
#include "base/text.hpp"
#include "modules/utils/utils.hpp"

namespace router {

bool IsLoopbackAddress(std::string_view address) {
  // inet_pton wants a NUL-terminated text and no zone ("%eth0") or brackets.
  if (address.empty() || address.size() >= INET6_ADDRSTRLEN || address.find('\0') != std::string_view::npos) {
    return false;
  }
  const std::string text(address);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  // Bytes 12 to 15 of a mapped address hold the IPv4 address, so byte 12 is its first octet.
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

int MetricsAccess(std::string_view token, std::optional<std::string_view> authorization, std::string_view peer) {
  if (token.empty()) return IsLoopbackAddress(peer) ? 200 : 403;
  constexpr std::string_view kScheme = "Bearer ";
  // "bearer abc" passes: its first seven characters match in any case and "abc" is hashed.
  if (!authorization || authorization->size() < kScheme.size() ||
      !base::iequals(authorization->substr(0, kScheme.size()), kScheme)) {
    return 401;
  }
  // Digests of equal length, so that the comparison's time says nothing about the token's length either.
  const std::string given = base::Sha256Hex(authorization->substr(kScheme.size()));
  const std::string wanted = base::Sha256Hex(token);
  return utils::ConstantTimeEqual(given, wanted) ? 200 : 401;
}

void RegisterMetricsRoute(platform::http::Router& r, const base::metrics::Registry& registry, std::string token) {
  r.root().get("/metrics", [&registry, token = std::move(token)](platform::http::Request& req,
                                                                 platform::http::Response& res) {
    const int access = MetricsAccess(token, req.header("Authorization"), req.remoteAddress);
    if (access != 200) {
      // Only a 401 can be cured by sending a token; a 403 depends on the peer address.
      if (access == 401) res.setHeader("WWW-Authenticate", "Bearer");
      res.sendStatus(access);
      return;
    }
    res.send(200, registry.render(), "text/plain; version=0.0.4");
  });
}

}  // namespace router
