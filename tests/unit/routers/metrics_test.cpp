// Who may read GET /metrics: the loopback address rule and the bearer token rule.
#include "routers/router/metrics.hpp"

#include <gtest/gtest.h>

namespace router {
namespace {

TEST(MetricsAccessTest, LoopbackAddresses) {
  struct Case {
    const char* address;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", true},
      {"127.255.3.9", true},
      {"127.0.0.0", true},
      {"::1", true},
      {"0:0:0:0:0:0:0:1", true},
      {"::ffff:127.0.0.1", true},
      {"::FFFF:127.8.9.10", true},
      {"128.0.0.1", false},
      {"126.255.255.255", false},
      {"10.0.0.1", false},
      {"0.0.0.0", false},
      {"::", false},
      {"::2", false},
      {"::ffff:10.0.0.1", false},
      {"::127.0.0.1", false},  // IPv4-compatible, not mapped
      {"fe80::1", false},
      {"", false},
      {"localhost", false},
      {"127.0.0.1:8080", false},
      {"127.1", false},
      {" 127.0.0.1", false},
      {"127.0.0.1 ", false},
  };
  // The quotes make the empty and space-padded rows readable in a failure message.
  for (const auto& c : cases) EXPECT_EQ(IsLoopbackAddress(c.address), c.loopback) << "'" << c.address << "'";
  // The explicit length 11 keeps the NUL and the x after it in the view; without it the view would
  // end after nine characters and equal plain 127.0.0.1.
  EXPECT_FALSE(IsLoopbackAddress(std::string_view("127.0.0.1\0x", 11)));
}

TEST(MetricsAccessTest, TokenRuleAndLoopbackRule) {
  struct Case {
    const char* token;
    // nullopt is a request without the header, an empty string one whose header is empty; with a
    // token set both give 401.
    std::optional<std::string_view> authorization;
    const char* peer;
    // 403 refuses a peer when no token is set, 401 a missing or wrong bearer, even from loopback.
    int status;
  } cases[] = {
      // No token: the peer decides, and a header changes nothing.
      {"", std::nullopt, "127.0.0.1", 200},
      {"", std::nullopt, "10.1.2.3", 403},
      {"", "Bearer anything", "10.1.2.3", 403},
      // A token: only its bearer, from any address.
      {"tok", "Bearer tok", "10.1.2.3", 200},
      {"tok", "bearer tok", "127.0.0.1", 200},
      {"tok", std::nullopt, "127.0.0.1", 401},
      {"tok", "Bearer tok2", "127.0.0.1", 401},
      {"tok", "Bearer to", "127.0.0.1", 401},
      {"tok", "Bearer  tok", "127.0.0.1", 401},
      {"tok", "Bearer ", "127.0.0.1", 401},
      {"tok", "Basic tok", "127.0.0.1", 401},
      {"tok", "tok", "127.0.0.1", 401},
      {"tok", "", "127.0.0.1", 401},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MetricsAccess(c.token, c.authorization, c.peer), c.status)
        << "token '" << c.token << "' header '" << c.authorization.value_or("(none)") << "' peer " << c.peer;
  }
}

}  // namespace
}  // namespace router
