#include "routers/router/health.hpp"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "modules/logger/logger.hpp"

namespace router {

using platform::http::Request;
using platform::http::Response;

struct BoundedCheck::State {
  ReadinessCheck check;
  std::chrono::milliseconds bound;
  std::string timedOut;  // the answer given when the bound passes

  std::mutex mu;
  std::condition_variable done;
  bool running = false;     // guarded by mu
  std::uint64_t started = 0;   // guarded by mu: runs started so far
  std::uint64_t finished = 0;  // guarded by mu: runs finished so far
  std::string answer;       // guarded by mu: the last finished run's answer
};

BoundedCheck::BoundedCheck(ReadinessCheck check, std::chrono::milliseconds bound)
    : state_(std::make_shared<State>()) {
  state_->check = std::move(check);
  state_->bound = bound;
  state_->timedOut = bound.count() % 1000 == 0
                         ? logger::Sprintf("no answer within %d s", bound.count() / 1000)
                         : logger::Sprintf("no answer within %d ms", bound.count());
}

std::string BoundedCheck::operator()() const {
  std::unique_lock lock(state_->mu);
  if (!state_->running) {
    state_->running = true;
    ++state_->started;
    // Detached: a run that hangs past the bound must not hold the caller. The thread keeps the state
    // alive until it has stored its answer.
    std::thread([state = state_] {
      std::string answer = state->check();
      {
        std::lock_guard guard(state->mu);
        state->answer = std::move(answer);
        state->running = false;
        ++state->finished;
      }
      state->done.notify_all();
    }).detach();
  }
  const std::uint64_t wanted = state_->started;
  if (!state_->done.wait_for(lock, state_->bound, [&] { return state_->finished >= wanted; })) {
    return state_->timedOut;
  }
  return state_->answer;
}

ReadinessCheck DatabasePing(platform::db::Database& db, std::chrono::milliseconds bound) {
  BoundedCheck ping(
      [&db]() -> std::string {
        auto answer = db.query("SELECT 1");
        return answer ? std::string() : answer.error().message;
      },
      bound);
  return [ping] { return ping(); };
}

void RegisterHealthRoutes(platform::http::Router& r, Readiness readiness) {
  auto root = r.root();
  root.get("/healthz", [](Request&, Response& res) {
    res.setHeader("Cache-Control", "no-store");
    res.send(200, "ok\n", "text/plain; charset=utf-8");
  });
  root.get("/readyz", [readiness = std::move(readiness)](Request&, Response& res) {
    bool ready = true;
    nlohmann::ordered_json body;
    const auto report = [&](const char* part, const ReadinessCheck& check) {
      const std::string problem = check();
      ready = ready && problem.empty();
      body[part] = problem.empty() ? std::string("ok") : "error: " + problem;
    };
    report("database", readiness.database);
    report("hub", readiness.hub);
    res.setHeader("Cache-Control", "no-store");
    res.json(ready ? 200 : 503, body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  });
}

}  // namespace router
