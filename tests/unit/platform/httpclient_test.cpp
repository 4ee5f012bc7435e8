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

// A long answer is cut, or abandoned, at the size given; with a budget, every byte kept is taken from
// it first and an answer the budget cannot hold is abandoned. 40000 bytes arrive in several pieces.
TEST(HttpClientTest, AnswerSizeLimitsAndTheByteBudget) {
  const std::string body(40000, 'b');
  FakeHttpServer server(200, body);
  struct Case {
    const char* name;
    std::size_t maxBytes;
    bool abandon;
    std::size_t budget;  // 0: no budget
    unsigned code;       // 0: an answer arrives
    std::size_t kept;
  };
  const Case cases[] = {
      {"no limit", 0, false, 0, 0, 40000},
      {"cut at the limit, the rest read and dropped", 10000, false, 0, 0, 10000},
      {"a cut answer takes only what it keeps", 10000, false, 10000, 0, 10000},
      {"abandoned past the limit", 39999, true, 0, http::kAnswerTooLarge, 0},
      {"an answer of the limit exactly is kept", 40000, true, 0, 0, 40000},
      {"the budget holds it exactly", 0, false, 40000, 0, 40000},
      {"abandoned when the budget cannot take the next piece", 0, false, 39999, http::kOverBudget, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::ByteBudget budget(c.budget);
    base::ByteBudget::Share share = budget.share();
    http::Request r = request(server.url() + "/x");
    r.maxResponseBytes = c.maxBytes;
    r.abandonOverLimit = c.abandon;
    if (c.budget > 0) r.budgetShare = &share;
    auto answer = http::Send(r);
    if (c.code != 0) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().kind, ErrorKind::OutsideService);
      EXPECT_EQ(answer.error().code, c.code) << answer.error();
    } else {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(answer->body.size(), c.kept);
      if (c.budget > 0) EXPECT_EQ(share.size(), c.kept);
    }
    share.reset();
    EXPECT_EQ(budget.used(), 0u);
  }
}

}  // namespace
