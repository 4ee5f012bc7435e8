/*
 * Checks how the Storix client builds its request, and how it turns the transport's outcome into a
 * status, a body, an error or a log line. No network is used: each test passes in a transport that
 * stores the request in sent_ and returns a prepared answer. An HTTP status or an unreachable
 * server is a normal result, with code 0 for the latter, while an unusable request is an error.
 * The fixture sets the token in the global config and restores the config afterwards.
 */
#include "modules/requestclient/requestclient.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "modules/config/config.hpp"
#include "utils/log_capture.hpp"

namespace {

namespace http = platform::httpclient;
using requestclient::StorixApiRequestClient;

// The header test spells this value out again, so the two must change together.
constexpr const char* kToken = "s3cret-storix-token";

class StorixClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = config::Cfg;
    config::Cfg.StorixAPI.Token = kToken;
    config::Cfg.LogManagerServerUrl.clear();
  }
  void TearDown() override { config::Cfg = saved_; }

  // A transport that records the request and gives `answer`.
  requestclient::Transport answering(base::Result<http::Response> answer) {
    // The answer is captured by copy because the transport runs after this function has returned.
    // It also captures the fixture, so it must not outlive it.
    return [this, answer](const http::Request& r) {
      sent_ = r;
      return answer;
    };
  }

  config::Config saved_;
  // Empty until a transport is called, so it also shows whether anything was sent; a later call
  // overwrites it.
  std::optional<http::Request> sent_;
};

TEST_F(StorixClientTest, SendsTheTokenWithTimeLimitsAndNoRedirects) {
  auto r = StorixApiRequestClient("GET", "http://127.0.0.1:1/api/stock/7/", answering(http::Response{200, "{}", {}}));
  ASSERT_TRUE(r);
  ASSERT_TRUE(sent_);
  EXPECT_EQ(sent_->method, "GET");
  EXPECT_EQ(sent_->url, "http://127.0.0.1:1/api/stock/7/");
  ASSERT_EQ(sent_->headers.size(), 1u);
  EXPECT_EQ(sent_->headers[0], (std::pair<std::string, std::string>{"Authorization", "Token s3cret-storix-token"}));
  EXPECT_EQ(sent_->connectTimeout, requestclient::kStorixConnectTimeout);
  EXPECT_EQ(sent_->totalTimeout, requestclient::kStorixTotalTimeout);
  // Equality with the constants would also hold if both were zero, so they are checked to be
  // positive as well.
  EXPECT_GT(sent_->connectTimeout.count(), 0);
  EXPECT_GT(sent_->totalTimeout.count(), 0);
}

TEST_F(StorixClientTest, AnswersByStatus) {
  struct Case {
    long status;
    const char* body;
    long wantStatus;
    const char* wantBody;
    const char* consoleLine;  // nullptr: no error line
  };
  // Only 401 and 404 lose their body and get a console line. Other statuses, 302, 403 and 500
  // among them, pass through unchanged for the caller to judge.
  const Case cases[] = {
      {200, R"({"pk":7})", 200, R"({"pk":7})", nullptr},
      {401, R"({"detail":"Invalid token."})", 401, "", "storix not authorized, code: 401"},
      {404, R"({"detail":"Not found."})", 404, "", "Storix stock item not found, code: 404"},
      {500, "<h1>Server Error</h1>", 500, "<h1>Server Error</h1>", nullptr},
      {302, "moved", 302, "moved", nullptr},
      {403, "no", 403, "no", nullptr},
      {0, "", 0, "", nullptr},  // not reachable
  };
  for (const auto& c : cases) {
    testing_utils::LogCapture log;
    base::Result<http::Response> answer = http::Response{c.status, c.body, {}};
    // The row with status 0 stands for a failed transport, not for an answer. The client must turn
    // that failure into a successful result with code 0 and an empty body.
    if (c.status == 0) answer = base::Fail(base::ErrorKind::OutsideService, "Couldn't connect to server");
    auto r = StorixApiRequestClient("GET", "http://127.0.0.1:1/x", answering(answer));
    ASSERT_TRUE(r) << c.status;
    EXPECT_EQ(r->StatusCode, c.wantStatus);
    EXPECT_EQ(r->Body, c.wantBody) << c.status;
    if (c.consoleLine) {
      EXPECT_TRUE(log.contains(c.consoleLine)) << log.all();
    } else {
      for (const char* line : {"not authorized", "not found", "Failed to parse", "larger than"})
        EXPECT_FALSE(log.contains(line)) << c.status << log.all();
    }
  }
}

TEST_F(StorixClientTest, OnlyAnUnusableRequestIsAnError) {
  testing_utils::LogCapture log;
  // The kind of the transport's error decides: InvalidInput comes back as an error, whereas
  // OutsideService reads as not reachable. The message is kept, but the kind given to the caller
  // becomes OutsideService.
  auto r = StorixApiRequestClient(
      "GET", "/api/stock/7/",
      answering(base::Fail(base::ErrorKind::InvalidInput, "parse \"/api/stock/7/\": missing protocol scheme")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "parse \"/api/stock/7/\": missing protocol scheme");
  EXPECT_EQ(r.error().kind, base::ErrorKind::OutsideService);
  EXPECT_TRUE(log.contains("Failed to parse request, err: parse")) << log.all();

  // A token that cannot go into a header line is refused before anything is sent, without quoting it.
  sent_.reset();
  // A line break inside the value would end the header line and start a second header.
  config::Cfg.StorixAPI.Token = "line\r\nX-Injected: 1";
  r = StorixApiRequestClient("GET", "http://127.0.0.1:1/x", answering(http::Response{200, "", {}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, base::ErrorKind::OutsideService);
  EXPECT_FALSE(sent_);
  EXPECT_FALSE(log.contains("X-Injected")) << log.all();
}

// The transport is asked to abandon an answer past the limit; whichever way an answer is dropped for
// its size, it reads as not reachable, with a console error.
TEST_F(StorixClientTest, DropsAnAnswerOverTheLimit) {
  struct Case {
    const char* name;
    base::Result<http::Response> answer;
    const char* consoleLine;
  };
  // The first two arrive as failures marked with a reason. The third is a complete answer one byte
  // over the limit, which shows that the client also checks the size itself and does not rely on
  // the transport.
  const Case cases[] = {
      {"abandoned for its size",
       base::Fail(base::ErrorKind::OutsideService, "answer larger than 16777216 bytes abandoned",
                  http::kAnswerTooLarge),
       "larger than"},
      {"abandoned for the bytes in flight",
       base::Fail(base::ErrorKind::OutsideService, "answer abandoned", http::kOverBudget),
       "answers in flight hold the limit"},
      {"a transport that does not abandon",
       http::Response{200, std::string(requestclient::kStorixMaxAnswerBytes + 1, 'x'), {}}, "larger than"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_utils::LogCapture log;
    auto r = StorixApiRequestClient("GET", "http://127.0.0.1:1/x", answering(c.answer));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->StatusCode, 0);
    EXPECT_TRUE(r->Body.empty());
    EXPECT_EQ(sent_->maxResponseBytes, requestclient::kStorixMaxAnswerBytes);
    EXPECT_TRUE(sent_->abandonOverLimit);
    EXPECT_TRUE(log.contains(c.consoleLine)) << log.all();
  }
}

// With a budget, the transport fills the client's share; the answer keeps it as long as its body lives,
// and answers whose body is dropped (401, 404) give it back at once.
TEST_F(StorixClientTest, TheAnswerHoldsItsBytesInTheBudget) {
  base::ByteBudget budget(1000);
  const auto filling = [this](long status, std::string body) -> requestclient::Transport {
    return [this, status, body](const http::Request& r) -> base::Result<http::Response> {
      sent_ = r;
      // The bytes are claimed before the body is returned. A missing share or a refused claim
      // becomes an error, so the checks below cannot pass without a share having been used.
      if (r.budgetShare == nullptr || !r.budgetShare->grow(body.size())) return base::Fail(base::ErrorKind::Internal, "no share");
      return http::Response{status, body, {}};
    };
  };
  {
    // The result lives only inside this block. Its 300 bytes count against the budget of 1000
    // until the block ends, when Held goes with it and the use falls back to 0.
    auto r = StorixApiRequestClient("GET", "http://127.0.0.1:1/x", filling(200, std::string(300, 'x')), &budget);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Held.size(), 300u);
    EXPECT_EQ(budget.used(), 300u);
  }
  EXPECT_EQ(budget.used(), 0u);
  for (long status : {401L, 404L}) {
    auto r = StorixApiRequestClient("GET", "http://127.0.0.1:1/x", filling(status, "refused"), &budget);
    ASSERT_TRUE(r);
    // The result is still alive here, so a use of 0 shows that the bytes went back when the body
    // was dropped, not when the result was destroyed.
    EXPECT_EQ(budget.used(), 0u) << status;
  }
}

TEST_F(StorixClientTest, TheTokenIsNeverLogged) {
  testing_utils::LogCapture log;
  // Results dropped: only the log matters here.
  for (long status : {200L, 401L, 404L, 500L}) {
    (void)StorixApiRequestClient("GET", "http://127.0.0.1:1/x", answering(http::Response{status, "body", {}}));
  }
  (void)StorixApiRequestClient("GET", "http://127.0.0.1:1/x",
                               answering(base::Fail(base::ErrorKind::OutsideService, "Couldn't connect to server")));
  (void)StorixApiRequestClient("GET", "",
                               answering(base::Fail(base::ErrorKind::InvalidInput, "parse \"\": empty url")));
  // One capture spans all the calls above, so this single search covers answered, refused,
  // unreachable and unusable requests alike.
  EXPECT_FALSE(log.contains(kToken)) << log.all();
}

}  // namespace
