#pragma once
// The probes that service managers, load balancers and orchestrators ask: GET /healthz (the process
// serves HTTP) and GET /readyz (the database answers and the hub takes its events). Neither asks for a
// session or an API key, and /healthz touches nothing but the HTTP server.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/db.hpp"
#include "platform/http.hpp"

namespace router {

// One part of readiness: empty text when the part is ready, else why it is not. Runs on a worker.
using ReadinessCheck = std::function<std::string()>;

// The parts /readyz reports, by the key its answer gives them.
struct Readiness {
  ReadinessCheck database;
  ReadinessCheck hub;
};

// Registers GET /healthz (200 "ok" as text/plain) and GET /readyz on `r`: 200 with
// {"database":"ok","hub":"ok"} when every check returns empty text, else 503 with "error: <why>" in place
// of "ok" for each failing part. Register before the static files, so that no file can hide them.
void RegisterHealthRoutes(platform::http::Router& r, Readiness readiness);

// Runs a check that may hang (a ping of an unreachable database) on a thread of its own and waits for it
// at most `bound`. Callers that come while a run is under way wait for that run instead of starting
// another, so a hung dependency holds one thread however often it is asked. Any thread; copies share runs.
class BoundedCheck {
 public:
  BoundedCheck(ReadinessCheck check, std::chrono::milliseconds bound);

  // The check's answer, or "no answer within <bound>" when the run has not finished by then (it goes on
  // and a later call takes its answer, or starts the next run once it has finished).
  std::string operator()() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// How long /readyz waits for the database.
inline constexpr std::chrono::milliseconds kDatabasePingBound{2000};

// Asks `db` for "SELECT 1" through its pool, bounded as BoundedCheck does; the failure text is the
// client's ("Can't connect to server on '127.0.0.1' (111)"). `db` must outlive every copy.
ReadinessCheck DatabasePing(platform::db::Database& db, std::chrono::milliseconds bound = kDatabasePingBound);

}  // namespace router
