#include "platform/httpclient.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "logger/fake_http_server.hpp"

namespace {

namespace http = platform::httpclient;
using base::ErrorKind;
using testing_support::FakeHttpServer;

http::Request request(std::string url, std::string method = "GET",
                      std::vector<std::pair<std::string, std::string>> headers = {}) {
  http::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.headers = std::move(headers);
  return r;
}

// The kind of a failure tells callers whether anything was sent: a URL that cannot be used, a request our
// own code built wrongly, or a service that did not answer.
TEST(HttpClientTest, FailuresCarryTheirKindAndNothingIsSentBeforeTheTransfer) {
  FakeHttpServer server(200, "ok");
  std::string closedPort;
  {
    FakeHttpServer gone(200, "");
    closedPort = gone.url();
  }
  struct Case {
    const char* name;
    http::Request request;
    ErrorKind kind;
    std::string message;  // empty: only the kind is checked
  };
  const Case cases[] = {
      {"empty url", request(""), ErrorKind::InvalidInput, "parse \"\": empty url"},
      {"relative url", request("/api/stock/7/"), ErrorKind::InvalidInput, ""},
      {"other scheme", request("ftp://127.0.0.1/x"), ErrorKind::InvalidInput,
       "parse \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\""},
      {"header with CRLF", request(server.url() + "/x", "GET", {{"X", "a\r\nInjected: 1"}}), ErrorKind::Internal,
       "invalid header field: X"},
      {"method with a blank", request(server.url() + "/x", "GE T"), ErrorKind::Internal, "invalid method \"GE T\""},
      {"nobody listening", request(closedPort + "/x"), ErrorKind::OutsideService, ""},
  };
  for (const auto& c : cases) {
    auto r = http::Send(c.request);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name << ": " << r.error();
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message, c.message) << c.name;
    }
  }
  EXPECT_TRUE(server.requests().empty());

  auto answered = http::Send(request(server.url() + "/x"));
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_EQ(answered->status, 200);
  EXPECT_EQ(answered->body, "ok");
}

}  // namespace
