// opsdesk-server start-up: prepare configuration, folders and database, then serve HTTP and WebSocket
// traffic on Cfg.Host:Cfg.Port until the process is ended.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/clock.hpp"
#include "modules/config/config.hpp"
#include "modules/config/startup.hpp"
#include "modules/database/database.hpp"
#include "modules/grouptasks/grouptasks.hpp"
#include "modules/grouptasks/lifecycle.hpp"
#include "modules/grouptasks/locks.hpp"
#include "modules/grouptasks/reload.hpp"
#include "modules/logger/logger.hpp"
#include "modules/systempermissions/systempermissions.hpp"
#include "modules/utils/validator.hpp"
#include "platform/http.hpp"
#include "platform/process.hpp"
#include "routers/router/router.hpp"
#include "socketclients/admincommands.hpp"
#include "socketclients/outbox.hpp"
#include "socketserver/hub.hpp"
#include "socketserver/server.hpp"

namespace {

using config::Cfg;

void prepare() {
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
  grouptasks::InitLoadCategoryGroups();
  database::InitDatabase();
  systempermissions::CreateMasterRoleIfNotExist();
}

[[noreturn]] void serve() {
  platform::http::ServerOptions options;
  options.host = Cfg.Host;
  options.port = Cfg.Port;
  options.bodyLimit = 104857600;
  options.requestLog = Cfg.Debug;
  platform::http::Server server(options);

  // ---- Group tasks: the time, the child processes and the step locks they work with. These live for
  // the whole process (this function never returns), as the runs started on their own threads need.
  base::SystemClock clock;
  platform::process::PosixProcessRunner processes;
  grouptasks::StepLocks stepLocks(clock, socketclients::LiveOutbox());
  grouptasks::Runtime groupTasks{database::DB(), socketclients::LiveOutbox(), processes, clock, stepLocks};
  // ----

  router::SetupRoutes(server.router(), groupTasks);
  // The hub runs before the /ws endpoint (its admission step included) is installed, so the first
  // connection finds it taking events.
  // Every command operation is installed before the hub takes its first event.
  grouptasks::RegisterHubCommands(groupTasks);
  grouptasks::RegisterAdminGroupTaskHubCommands(groupTasks);
  socketclients::RegisterAdminHubCommands();
  std::thread(socketserver::RunHub).detach();
  socketserver::WebSocketServer(server);
  stepLocks.StartUnlockLockedGroupTaskStepsTicker();

  const std::string reason = server.run();
  logger::Error("Failed to listen on %s:%s: %s", Cfg.Host, Cfg.Port, reason.empty() ? "server stopped" : reason);
  // Other threads (hub, workers, shippers) are still running and there is no orderly shutdown, so the
  // process ends without running static destructors under their feet.
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace

int main() {
  // A peer that closes its socket while we write must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  prepare();
  serve();
}
