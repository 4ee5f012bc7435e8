// opsdesk-server start-up: prepare configuration, folders and database, then serve HTTP and WebSocket
// traffic on Cfg.Host:Cfg.Port until SIGTERM or SIGINT asks for an orderly shutdown.
#include <pthread.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "base/clock.hpp"
#include "base/metrics.hpp"
#include "modules/administration/apikeys.hpp"
#include "modules/administration/loginthrottle.hpp"
#include "modules/cache/categorygroup.hpp"
#include "modules/config/config.hpp"
#include "modules/config/startup.hpp"
#include "modules/database/database.hpp"
#include "modules/equipment/thumbnails.hpp"
#include "modules/grouptasks/grouptasks.hpp"
#include "modules/grouptasks/lifecycle.hpp"
#include "modules/grouptasks/locks.hpp"
#include "modules/grouptasks/runtime.hpp"
#include "modules/grouptasks/slots.hpp"
#include "modules/grouptasks/stepmetrics.hpp"
#include "modules/logger/audit.hpp"
#include "modules/logger/logger.hpp"
#include "modules/presence/presence.hpp"
#include "modules/requestclient/requestclient.hpp"
#include "modules/systempermissions/systempermissions.hpp"
#include "modules/utils/utils.hpp"
#include "modules/utils/validator.hpp"
#include "platform/http.hpp"
#include "platform/process.hpp"
#include "platform/procstat.hpp"
#include "platform/service.hpp"
#include "routers/router/access.hpp"
#include "routers/router/health.hpp"
#include "routers/router/metrics.hpp"
#include "routers/router/router.hpp"
#include "socketclients/registry.hpp"
#include "socketclients/registryoutbox.hpp"
#include "socketserver/commands.hpp"
#include "socketserver/hub.hpp"
#include "socketserver/server.hpp"

namespace {

using config::Cfg;
using std::chrono::steady_clock;

// Bounds of the orderly shutdown, from the signal on.
constexpr auto kShutdownLimit = std::chrono::seconds(20);    // the process has ended by then
constexpr auto kRequestsLimit = std::chrono::seconds(10);    // requests under way may finish
constexpr auto kWebSocketCloseWait = std::chrono::seconds(2);  // peers may answer our close frame
constexpr auto kLogShipLimit = std::chrono::seconds(5);      // queued log lines may still be sent
constexpr int kCloseGoingAway = 1001;
constexpr std::string_view kShutdownCloseReason = "server shutting down";

// SIGTERM and SIGINT are taken by one thread with sigtimedwait, never by a handler. They are blocked
// in main() before any other thread exists, so every thread inherits the mask; step scripts start with
// an empty mask (the process runner resets it).
class ShutdownSignals {
 public:
  // Blocks the two signals in the calling thread and starts the thread that waits for them.
  void start() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGTERM);
    sigaddset(&set_, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    std::thread([this] { waitLoop(); }).detach();
  }

  // What the first signal runs, on a thread of its own. Before this is set, a signal ends the process
  // with status 0 at once: nothing is served yet.
  void setSequence(std::function<void()> sequence) {
    std::lock_guard lock(mu_);
    sequence_ = std::move(sequence);
  }

  // True once the first signal has arrived.
  bool requested() const {
    std::lock_guard lock(mu_);
    return requested_;
  }

  // Waits for the sequence that the first signal started.
  void joinSequence() {
    std::thread t;
    {
      std::lock_guard lock(mu_);
      t = std::move(thread_);
    }
    if (t.joinable()) t.join();
  }

 private:
  void waitLoop() {
    steady_clock::time_point deadline{};
    for (;;) {
      int sig;
      if (deadline == steady_clock::time_point{}) {
        sig = sigwaitinfo(&set_, nullptr);
      } else {
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - steady_clock::now());
        timespec wait{};
        if (left.count() > 0) {
          wait.tv_sec = static_cast<time_t>(left.count() / 1000000000);
          wait.tv_nsec = static_cast<long>(left.count() % 1000000000);
        }
        sig = sigtimedwait(&set_, nullptr, &wait);
      }
      if (sig < 0) {
        if (errno == EAGAIN) {
          logger::Error("Shutdown did not end within %d s; stopping at once",
                        static_cast<int>(kShutdownLimit.count()));
          std::fflush(nullptr);
          std::_Exit(1);
        }
        continue;  // EINTR
      }
      if (deadline != steady_clock::time_point{}) {
        // A second signal: the operator does not want to wait.
        std::fflush(nullptr);
        std::_Exit(1);
      }
      deadline = steady_clock::now() + kShutdownLimit;
      logger::Info("Shutting down (signal %s)", sig == SIGTERM ? "SIGTERM" : "SIGINT");
      std::lock_guard lock(mu_);
      requested_ = true;
      if (!sequence_) {
        std::fflush(nullptr);
        std::_Exit(0);
      }
      thread_ = std::thread(sequence_);
    }
  }

  sigset_t set_;
  mutable std::mutex mu_;
  std::function<void()> sequence_;  // guarded by mu_
  bool requested_ = false;          // guarded by mu_
  std::thread thread_;              // guarded by mu_: runs sequence_
};

void prepare(cache::CategoryGroups& categories) {
  std::fputs("Server is starting...\n", stdout);
  std::fflush(stdout);

  config::createEnvConfigFileIfNotExists();
  config::LoadConfig();
  logger::InitLogger();

  if (config::InDocker()) {
    std::fputs("Waiting for mariadb docker\n", stdout);
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(10));
    config::copySwaggerFolder();
  }

  config::createServerDirectoriesIfNotExists();
  // Right after the log folders exist, so that every line of the rest of start-up is kept.
  logger::AuditOptions audit;
  audit.systemFolder = Cfg.FolderPaths.LogsSystem;
  audit.groupTasksFolder = Cfg.FolderPaths.LogsGroupTasks;
  audit.retentionDays = Cfg.LogRetentionDays;
  logger::StartAuditLog(std::move(audit));
  config::createGlobalRequirementsTxtIfNotExists();

  utils::ValidatorInit();
  grouptasks::InitLoadCategoryGroups(categories);
  database::InitDatabase();
  // A failure is logged; start-up goes on, and keys still in clear admit nothing until a later start
  // stores them by digest.
  (void)administration::HashClearApiKeys(database::DB());
  systempermissions::CreateMasterRoleIfNotExist(categories);
}

// The login throttle's limits; tests may lower the counts and the first lock-out.
administration::LoginThrottle::Limits loginLimits() {
  administration::LoginThrottle::Limits limits;
  const config::TestLoginLimits& test = Cfg.TestLogin;
  if (test.UserFailures > 0) limits.accountFailures = test.UserFailures;
  if (test.AddressFailures > 0) limits.addressFailures = test.AddressFailures;
  if (test.FirstLockSeconds > 0) limits.firstLock = std::chrono::seconds(test.FirstLockSeconds);
  return limits;
}

// The first half of an orderly shutdown, on the thread the signal started: refuse new connections, stop
// the running steps while the requests under way finish, close every WebSocket connection with 1001,
// then make server.run() return. main's thread does the rest once run() has returned.
void shutDownServing(platform::http::Server& server, const std::function<void()>& stopRuns,
                     steady_clock::time_point signaled) {
  platform::service::NotifyStopping();
  server.stopAccepting();
  // Steps and requests end side by side: stopping a script may take its grace time, and a request may
  // wait for a step's answer or an outside service.
  std::thread runs(stopRuns);
  const bool requestsDone = server.waitForRequests(signaled + kRequestsLimit);
  runs.join();
  if (!requestsDone) logger::Error("Shutdown: requests still running after %d s are dropped",
                                   static_cast<int>(kRequestsLimit.count()));
  // The step updates are queued by now; the close frame goes out behind them.
  server.closeWebSockets(kCloseGoingAway, kShutdownCloseReason);
  const auto closeBy = steady_clock::now() + kWebSocketCloseWait;
  while (server.openWebSockets() > 0 && steady_clock::now() < closeBy) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  server.stop();
}

// The collectors of GET /metrics, in the order their families are written. Each reads numbers its
// object keeps anyway, or counts it keeps without a lock; nothing here runs on a request's path.
void addMetrics(base::metrics::Registry& metrics, const platform::http::Server& server, const socketserver::Hub& hub,
                const grouptasks::ScriptSlots& scriptSlots) {
  metrics.add([](base::metrics::Writer& out) { platform::WriteProcessMetrics(out); });
  metrics.add([&server](base::metrics::Writer& out) { server.writeMetrics(out); });
  metrics.add([&hub](base::metrics::Writer& out) { hub.writeMetrics(out); });
  metrics.add([](base::metrics::Writer& out) { database::DB().writeMetrics(out); });
  metrics.add([&scriptSlots](base::metrics::Writer& out) { grouptasks::WriteStepMetrics(out, scriptSlots); });
  metrics.add([](base::metrics::Writer& out) {
    logger::WriteShipperMetrics(out);
    out.counter("opsdesk_audit_lines_dropped_total",
                "Audit lines not written to the local audit files (queue full, log stopped, write failed).",
                logger::AuditLinesDropped());
  });
  metrics.add([](base::metrics::Writer& out) {
    const utils::BcryptLoad load = utils::CurrentBcryptLoad();
    out.gauge("opsdesk_bcrypt_hashes_running", "bcrypt computations running now.", load.running);
    out.gauge("opsdesk_bcrypt_hashes_waiting", "bcrypt computations waiting for their turn.", load.waiting);
  });
}

// Wires the shared objects and serves until a signal ends the server (status 0 after an orderly
// shutdown) or it cannot listen (status 1). The objects live in this frame for the rest of the process:
// step runs hold the Runtime on detached threads of their own and the log shipper's threads never end,
// so the process ends with _Exit once everything that must finish has finished, instead of running
// destructors under their feet.
[[noreturn]] void serve(cache::CategoryGroups& categories, ShutdownSignals& signals) {
  socketclients::Registry registry;
  socketclients::RegistryOutbox outbox(registry);
  base::SystemClock clock;
  platform::process::PosixProcessRunner processes;
  grouptasks::StepLocks stepLocks(clock, outbox);
  grouptasks::ScriptSlots scriptSlots(Cfg.GroupTasksMaxConcurrentSteps);
  grouptasks::LiveOutputs liveOutputs(clock, outbox);
  grouptasks::Runtime groupTasks{database::DB(), outbox, processes, clock, stepLocks, categories, scriptSlots,
                                 liveOutputs};
  grouptasks::RecoverInterruptedRuns(groupTasks);
  presence::StoredPresence presence(database::DB(), outbox, clock);
  socketserver::StoredPermissions permissions;
  socketserver::HubServices hubServices{registry, outbox, groupTasks};
  socketserver::Hub hub(hubServices, presence, permissions, socketserver::InboundCommands());
  router::AccessCheck access(database::DB(), outbox, clock);
  requestclient::StorixLimits storixLimits;
  storixLimits.maxConcurrentRequests = Cfg.StorixAPI.MaxConcurrentRequests;
  storixLimits.maxBytesInFlight = Cfg.StorixAPI.MaxBytesInFlight;
  requestclient::StorixClient storix(storixLimits, clock);
  equipment::Thumbnails thumbnails(storix, equipment::ThumbnailCache::Limits{}, clock);
  administration::LoginThrottle loginThrottle(clock, loginLimits());
  router::Services services{access, outbox, groupTasks, loginThrottle, storix, thumbnails};

  platform::http::ServerOptions options;
  options.host = Cfg.Host;
  options.port = Cfg.Port;
  options.bodyLimit = 104857600;
  options.requestLog = Cfg.Debug;
  options.maxConnections = Cfg.MaxConnections;
  options.headerTimeout = Cfg.HttpDeadlines.Header;
  options.idleTimeout = Cfg.HttpDeadlines.Idle;
  options.bodyGrace = Cfg.HttpDeadlines.BodyGrace;
  options.onListening = [](unsigned short port) {
    logger::Info("Listening on %s:%s", Cfg.Host.empty() ? std::string("0.0.0.0") : Cfg.Host, std::to_string(port));
    platform::service::NotifyReady();
  };
  platform::http::Server server(options);

  // The probes come first: no route or file registered later can hide them.
  router::RegisterHealthRoutes(server.router(),
                               {.database = router::DatabasePing(database::DB()),
                                .hub = [&hub] { return socketserver::HubStall(hub.activity(), steady_clock::now()); }});

  base::metrics::Registry metrics;
  addMetrics(metrics, server, hub, scriptSlots);
  // Before the API and the static files, and open to scrapers without a user session.
  router::RegisterMetricsRoute(server.router(), metrics, Cfg.MetricsToken);
  router::SetupRoutes(server.router(), services);
  // The hub runs before the /ws endpoint (its admission step included) is installed, so the first
  // connection finds it taking events.
  std::thread hubThread([&hub] { hub.run(); });
  socketserver::WebSocketServer(server, hub, {Cfg.WsTest.HeldBytes, Cfg.WsTest.MessageSeconds});
  stepLocks.StartUnlockLockedGroupTaskStepsTicker();
  liveOutputs.StartTicker();

  // Stops every running step script and stores its step and task as failed.
  const std::function<void()> stopRuns = [&groupTasks] { grouptasks::StopAllRuns(groupTasks); };
  signals.setSequence([&server, &stopRuns] { shutDownServing(server, stopRuns, steady_clock::now()); });

  const std::string reason = server.run();
  if (!reason.empty() || !signals.requested()) {
    logger::Error("Failed to listen on %s:%s: %s", Cfg.Host, Cfg.Port, reason.empty() ? "server stopped" : reason);
    hub.stop();
    hubThread.join();
    logger::StopAuditLog();
    std::fflush(nullptr);
    std::_Exit(1);
  }
  signals.joinSequence();
  hub.stop();
  hubThread.join();
  stepLocks.StopTicker();
  if (!logger::FlushShipper(kLogShipLimit)) logger::Error("Shutdown: log lines not sent within %d s are dropped",
                                                        static_cast<int>(kLogShipLimit.count()));
  // Last of the log work: every line given until now is written to the audit files.
  logger::StopAuditLog();
  // The handle stays: a handler still running after its time, or a late step thread, gets an error
  // instead of a destroyed pool.
  database::DB().close();
  logger::Info("Server stopped");
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace

int main() {
  // A peer that closes its socket while we write must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Before any other thread starts, so that all of them leave the signals to the signal thread.
  static ShutdownSignals signals;
  signals.start();
  // The category cache is filled during preparation and read for the rest of the process.
  cache::CategoryGroups categories;
  prepare(categories);
  serve(categories, signals);
}
