// opsdesk-server start-up: prepare configuration, folders and database, then serve HTTP and WebSocket
// traffic on Cfg.Host:Cfg.Port until the process is ended.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/clock.hpp"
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
#include "modules/logger/logger.hpp"
#include "modules/presence/presence.hpp"
#include "modules/requestclient/requestclient.hpp"
#include "modules/systempermissions/systempermissions.hpp"
#include "modules/utils/validator.hpp"
#include "platform/http.hpp"
#include "platform/process.hpp"
#include "routers/router/access.hpp"
#include "routers/router/router.hpp"
#include "socketclients/registry.hpp"
#include "socketclients/registryoutbox.hpp"
#include "socketserver/commands.hpp"
#include "socketserver/hub.hpp"
#include "socketserver/server.hpp"

namespace {

using config::Cfg;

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

// Wires the shared objects and serves until the server fails. The objects live in this frame for the
// rest of the process: the threads that use them (workers, step runs started on threads of their own)
// are not ended in order yet, which is why the process ends with _Exit below.
[[noreturn]] void serve(cache::CategoryGroups& categories) {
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
  platform::http::Server server(options);

  router::SetupRoutes(server.router(), services);
  // The hub runs before the /ws endpoint (its admission step included) is installed, so the first
  // connection finds it taking events.
  std::thread hubThread([&hub] { hub.run(); });
  socketserver::WebSocketServer(server, hub, {Cfg.WsTest.HeldBytes, Cfg.WsTest.MessageSeconds});
  stepLocks.StartUnlockLockedGroupTaskStepsTicker();
  liveOutputs.StartTicker();

  const std::string reason = server.run();
  logger::Error("Failed to listen on %s:%s: %s", Cfg.Host, Cfg.Port, reason.empty() ? "server stopped" : reason);
  hub.stop();
  hubThread.join();
  // Other threads (workers, step runs, shippers) are still running and there is no orderly shutdown of
  // them, so the process ends without running static destructors under their feet.
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace

int main() {
  // A peer that closes its socket while we write must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // The category cache is filled during preparation and read for the rest of the process.
  cache::CategoryGroups categories;
  prepare(categories);
  serve(categories);
}
