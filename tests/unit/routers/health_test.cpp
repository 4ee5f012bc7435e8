// /healthz and /readyz over the router, with readiness checks the test controls, and the time bound
// that keeps a hung dependency from holding the probe.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/http.hpp"
#include "routers/router/health.hpp"

namespace {

using platform::http::Request;
using platform::http::Response;
using std::chrono::milliseconds;

Response get(const platform::http::Router& router, std::string path) {
  Request req;
  req.method = "GET";
  req.target = path;
  req.path = std::move(path);
  Response res;
  router.dispatch(req, res);
  return res;
}

TEST(HealthRoutesTest, HealthzAnswersOkWithoutAskingAnyCheck) {
  std::atomic<int> asked = 0;
  platform::http::Router router;
  router::RegisterHealthRoutes(router, {.database = [&] { ++asked; return std::string(); },
                                        .hub = [&] { ++asked; return std::string(); }});
  const Response res = get(router, "/healthz");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "ok\n");
  EXPECT_TRUE(res.header("Content-Type").value_or("").starts_with("text/plain"));
  EXPECT_EQ(asked, 0);
}

TEST(HealthRoutesTest, ReadyzReportsEachPartAndFailsWhenEitherFails) {
  struct Case {
    std::string database, hub;  // what the checks return
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"", "", 200, R"j({"database":"ok","hub":"ok"})j"},
      {"Can't connect to server on '127.0.0.1' (111)", "", 503,
       R"j({"database":"error: Can't connect to server on '127.0.0.1' (111)","hub":"ok"})j"},
      {"", "busy with one event for 7 s", 503, R"j({"database":"ok","hub":"error: busy with one event for 7 s"})j"},
      {"no answer within 2 s", "1 events waiting, none taken for 9 s", 503,
       R"j({"database":"error: no answer within 2 s","hub":"error: 1 events waiting, none taken for 9 s"})j"},
      // a failure text that is not valid UTF-8 still gives a JSON answer
      {"bad \xff byte", "", 503, "{\"database\":\"error: bad \xEF\xBF\xBD byte\",\"hub\":\"ok\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    platform::http::Router router;
    router::RegisterHealthRoutes(router, {.database = [&] { return c.database; }, .hub = [&] { return c.hub; }});
    const Response res = get(router, "/readyz");
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(res.header("Content-Type").value_or(""), "application/json");
  }
}

// A check that blocks until the test opens it, and counts its runs.
class Gate {
 public:
  std::string check() {
    ++runs;
    std::unique_lock lock(mu_);
    opened_.wait(lock, [this] { return open_; });
    return answer;
  }
  void open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    opened_.notify_all();
  }

  std::atomic<int> runs = 0;
  std::string answer = "Lost connection to server during query";

 private:
  std::mutex mu_;
  std::condition_variable opened_;
  bool open_ = false;  // guarded by mu_
};

TEST(BoundedCheckTest, AHungCheckAnswersAtTheBoundAndCallersShareOneRun) {
  // Shared with the runs: a run's thread may outlive the test's frame.
  auto gate = std::make_shared<Gate>();
  router::BoundedCheck check([gate] { return gate->check(); }, milliseconds(50));
  const std::string timedOut = "no answer within 50 ms";

  std::vector<std::string> answers(4);
  std::vector<std::thread> callers;
  for (auto& answer : answers) callers.emplace_back([&] { answer = check(); });
  for (auto& t : callers) t.join();
  for (const auto& answer : answers) EXPECT_EQ(answer, timedOut);
  EXPECT_EQ(check(), timedOut);
  EXPECT_EQ(gate->runs, 1);

  // Once the gate opens, callers get the run's answer; after it has ended, a call starts a new run.
  gate->open();
  std::string answer;
  for (int i = 0; i < 100 && (answer = check()) == timedOut; ++i) {
  }
  EXPECT_EQ(answer, "Lost connection to server during query");
  gate->answer.clear();  // no run is under way: the last one has answered
  EXPECT_EQ(check(), "");
  EXPECT_GE(gate->runs, 2);
}

TEST(BoundedCheckTest, AnAnswerWithinTheBoundIsPassedOn) {
  router::BoundedCheck ok([] { return std::string(); }, std::chrono::seconds(2));
  router::BoundedCheck failing([] { return std::string("Access denied"); }, std::chrono::seconds(2));
  EXPECT_EQ(ok(), "");
  EXPECT_EQ(failing(), "Access denied");
  EXPECT_EQ(failing(), "Access denied");
}

}  // namespace
