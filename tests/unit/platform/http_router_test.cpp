// Route matching, 404/405 answers and middleware order of the Router.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/http.hpp"

namespace platform::http {
namespace {

// `target` is set before rawPath() is asked for the path part. `path` is the decoded form, while
// `target` keeps its escapes: for "/v1/grouptasks/a%2Fb/steps/7" only the target still shows that
// "a%2Fb" is one segment.
Request makeRequest(std::string method, std::string target) {
  Request req;
  req.method = std::move(method);
  req.target = std::move(target);
  req.path = PercentDecode(req.rawPath());
  return req;
}

// A handler that answers with its name and the params it received.
Handler named(std::string name) {
  // The name is captured by value, since the handler outlives this call. Params are appended in
  // the order `req.params` yields them, and the expected bodies rely on that: "steps category=a/b
  // groupTaskId=7".
  return [name](Request& req, Response& res) {
    std::string body = name;
    for (const auto& [k, v] : req.params) body += " " + k + "=" + v;
    res.text(200, body);
  };
}

class RouterMatching : public ::testing::Test {
 protected:
  void SetUp() override {
    // The group is only a local handle; the routes added through it stay in `router_` after SetUp
    // returns.
    auto v1 = router_.group("/v1");
    v1.post("/user/auth/login", named("login"));
    v1.get("/user", named("userInfo"));
    v1.get("/user/profile", named("profile"));
    v1.del("/user/session/:idForDeletion", named("signOut"));
    v1.get("/grouptasks/:category/steps/:groupTaskId", named("steps"));
    // Two methods share this pattern, so a DELETE of "/v1/items/1" must be told about both:
    // "PATCH, PUT".
    v1.patch("/items/:id", named("patchItem"));
    v1.put("/items/:id", named("putItem"));
    router_.root().get("/", named("root"));
  }

  Router router_;
};

TEST_F(RouterMatching, AnswersByTheTable) {
  struct Case {
    std::string method, target;
    int status;
    std::string body;
    std::string allow;  // expected "Allow" header; empty = none
  };
  // HEAD is served by a GET route, so the Allow header of a path with only GET lists "GET, HEAD".
  // The text of a 404 names the path without its query: "/nothing?q=1" gives "Cannot POST
  // /nothing".
  const std::vector<Case> cases = {
      {"GET", "/v1/user", 200, "userInfo", ""},
      {"GET", "/V1/USER/", 200, "userInfo", ""},
      {"HEAD", "/v1/User/Profile", 200, "profile", ""},
      {"GET", "/v1/user?x=1", 200, "userInfo", ""},
      {"GET", "/", 200, "root", ""},
      {"POST", "/v1/USER/auth/LOGIN/", 200, "login", ""},
      // parameter values keep their case and are decoded within their own segment
      {"DELETE", "/v1/user/session/AbC-d3F", 200, "signOut idForDeletion=AbC-d3F", ""},
      {"DELETE", "/V1/User/Session/XyZ/", 200, "signOut idForDeletion=XyZ", ""},
      {"GET", "/v1/grouptasks/Cat%20One/steps/T1", 200, "steps category=Cat One groupTaskId=T1", ""},
      {"GET", "/v1/grouptasks/a%2Fb/steps/7", 200, "steps category=a/b groupTaskId=7", ""},
      // an empty segment is no parameter value; extra or missing segments do not match
      {"GET", "/v1/grouptasks//steps/7", 404, "Cannot GET /v1/grouptasks//steps/7", ""},
      {"GET", "/v1/user/profile/extra", 404, "Cannot GET /v1/user/profile/extra", ""},
      {"DELETE", "/v1/user/session", 404, "Cannot DELETE /v1/user/session", ""},
      {"POST", "/nothing?q=1", 404, "Cannot POST /nothing", ""},
      // only another method has the path
      {"GET", "/v1/user/auth/login", 405, "Method Not Allowed", "POST"},
      {"POST", "/v1/user", 405, "Method Not Allowed", "GET, HEAD"},
      {"GET", "/v1/user/session/abc", 405, "Method Not Allowed", "DELETE"},
      {"DELETE", "/v1/items/1", 405, "Method Not Allowed", "PATCH, PUT"},
      {"PUT", "/v1/items/1", 200, "putItem id=1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Request req = makeRequest(c.method, c.target);
    Response res;
    router_.dispatch(req, res);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    // A missing header reads as "", so an empty `allow` in the table also checks that no Allow
    // header with a value was sent.
    EXPECT_EQ(std::string(res.header("Allow").value_or("")), c.allow);
    // The router writes the refusals itself, so their content type is checked here; the 200
    // answers come from the handlers of named().
    if (c.status != 200) {
      EXPECT_EQ(res.header("Content-Type").value_or(""), "text/plain; charset=utf-8");
    }
  }
}

TEST(RouterPlacement, TellsWhichRequestsRunOnAFiberWithoutLookingForFiles) {
  Router router;
  auto v1 = router.group("/v1");
  v1.add("GET", "/user/profile", named("profile"), RunOn::kFiber);
  v1.get("/user", named("userInfo"));
  // Same path as the fiber route above but another method: placement is decided per method and
  // path, not per path alone.
  v1.add("POST", "/user/profile", named("post"), RunOn::kWorker);
  // A folder that may hold a file for the path comes first: only the pool may look.
  router.staticFiles("/files", "/nonexistent-folder");
  // Registered behind the folder, yet still a fiber route, because "/v1/after" does not lie under
  // "/files" and no file could answer it.
  v1.add("GET", "/after", named("after"), RunOn::kFiber);
  // This route asks for a fiber too, but the folder registered before it covers "/files/x", so the
  // expected placement is the pool.
  router.group("/files").add("GET", "/x", named("shadowed"), RunOn::kFiber);
  const struct {
    const char* method;
    const char* target;
    bool fiber;
  } cases[] = {
      {"GET", "/v1/user/profile", true},   {"HEAD", "/V1/User/Profile/", true}, {"GET", "/v1/user/profile?x=1", true},
      {"POST", "/v1/user/profile", false}, {"GET", "/v1/user", false},          {"GET", "/v1/nothing", false},
      {"GET", "/v1/after", true},          {"GET", "/files/x", false},
  };
  for (const auto& c : cases) {
    Request req = makeRequest(c.method, c.target);
    EXPECT_EQ(router.runsOnFiber(req), c.fiber) << c.method << " " << c.target;
  }
  // Run as dispatch runs them, the routes answer as any other.
  Request req = makeRequest("GET", "/v1/user/profile");
  Response res;
  // A failed match would leave nothing to compare, so the test ends here in that case.
  ASSERT_TRUE(router.dispatchMatched(req, res));
  EXPECT_EQ(res.body, "profile");
}

// The listing joins group prefixes as matching does (one "/" between them, however written), keeps
// ":name" segments, lists methods in upper case and leaves static folders out.
TEST(RouterListing, ListsRoutesInRegistrationOrderWithTheirPrefixes) {
  Router router;
  auto v1 = router.group("/v1/");
  // Both the group prefix "/v1/" and the route bring a slash, and the method is in lower case; the
  // listing has to give "GET" and "/v1/user".
  v1.add("get", "/user", named("userInfo"));
  // The opposite case: neither the nested prefix nor the pattern starts with a slash, and one must
  // appear at each joint.
  v1.group("grouptasks").post(":category/cancel/:groupTaskId", named("cancel"));
  router.staticFiles("/", "/nonexistent");
  router.root().del("/", named("root"));
  std::vector<std::pair<std::string, std::string>> listed;
  for (const auto& route : router.routes()) listed.emplace_back(route.method, route.pattern);
  // The static folder was registered between the second and third route, so comparing the whole
  // list shows both that it is left out and that the order around it holds.
  const std::vector<std::pair<std::string, std::string>> want{
      {"GET", "/v1/user"}, {"POST", "/v1/grouptasks/:category/cancel/:groupTaskId"}, {"DELETE", "/"}};
  EXPECT_EQ(listed, want);
}

TEST(RouterMiddleware, RunsGroupStepsInOrderAndStopsWhereOneAnswers) {
  // Steps and handlers keep a reference to this vector, so it is declared before the router that
  // stores them and outlives it.
  std::vector<std::string> trace;
  auto step = [&trace](std::string name, bool pass) -> Middleware {
    // `name` and `pass` are copied because the returned step runs long after this call has ended;
    // only `trace` is shared.
    return [&trace, name, pass](Request&, Response& res) {
      trace.push_back(name);
      if (!pass) res.text(401, "Unauthorized");
      // The result decides whether the chain goes on. A step that returns false has to fill in the
      // answer itself, as the 401 above does, since nothing after it runs.
      return pass;
    };
  };
  auto handler = [&trace](std::string name) -> Handler {
    return [&trace, name](Request&, Response& res) {
      trace.push_back(name);
      res.text(200, name);
    };
  };

  Router router;
  auto api = router.group("/api");
  api.get("/open", handler("open"));  // added before use(): no step
  api.use(step("a", true));
  api.use(step("b", true));
  api.get("/plain", handler("plain"));
  // The step given with the route runs after those of its group, which makes the trace "a", "b",
  // "c", "extra".
  api.add("GET", "/extra", {step("c", true)}, handler("extra"));
  // Created after "a" and "b" were added, the nested group takes them over and puts its own "d"
  // behind them. "d" stays out of the traces of "/api/plain" and "/api/extra".
  auto nested = api.group("/inner");
  nested.use(step("d", true));
  nested.get("/x", handler("nestedX"));
  auto guarded = router.group("/guarded");
  // The gate refuses each request, so the expected trace holds "gate" alone; "never" in it would
  // mean the handler ran despite the refusal.
  guarded.use(step("gate", false));
  guarded.get("/x", handler("never"));

  struct Case {
    std::string target;
    int status;
    std::vector<std::string> trace;
  };
  const std::vector<Case> cases = {
      {"/api/open", 200, {"open"}},
      {"/api/plain", 200, {"a", "b", "plain"}},
      {"/api/extra", 200, {"a", "b", "c", "extra"}},
      {"/api/inner/x", 200, {"a", "b", "d", "nestedX"}},
      {"/guarded/x", 401, {"gate"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // The trace is shared by all cases; without clearing it, each one would also see the names of
    // those before it.
    trace.clear();
    Request req = makeRequest("GET", c.target);
    Response res;
    router.dispatch(req, res);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(trace, c.trace);
  }
}

TEST(RouterMiddleware, ValuesSetByAStepReachTheHandler) {
  Router router;
  auto g = router.group("/v1");
  // The step returns true without touching the response, so the body can only come from the
  // handler, which reads the value from the same Request.
  g.use([](Request& req, Response&) {
    req.locals["userId"] = "u-1";
    return true;
  });
  g.get("/me", [](Request& req, Response& res) { res.text(200, std::string(req.local("userId"))); });
  Request req = makeRequest("GET", "/v1/me");
  Response res;
  router.dispatch(req, res);
  EXPECT_EQ(res.body, "u-1");
}

}  // namespace
}  // namespace platform::http
