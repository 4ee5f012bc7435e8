// opsdesk-server start-up: prepare configuration, folders and database, then serve HTTP and WebSocket
// traffic on Cfg.Host:Cfg.Port until the process is ended.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "modules/config/config.hpp"
#include "modules/config/startup.hpp"
#include "modules/database/database.hpp"
#include "modules/logger/logger.hpp"
#include "modules/systempermissions/systempermissions.hpp"
#include "platform/http.hpp"
#include "routers/router/router.hpp"
// TODO(wiring): include once these headers exist.
// #include "modules/grouptasks/grouptasks.hpp"
// #include "modules/utils/validator.hpp"
// #include "socketserver/hub.hpp"
// #include "socketserver/server.hpp"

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

  // TODO(wiring): ValidatorInit();
  // TODO(wiring): grouptasks::InitLoadCategoryGroups();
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

  router::SetupRoutes(server.router());
  // TODO(wiring): the /ws admission step, the hub thread and the /ws endpoint, in this order:
  //   server.setWebSocket(...) with the admission step for "/ws";
  //   std::thread(socketserver::RunHub).detach();
  //   socketserver::WebSocketServer(...);
  // TODO(wiring): start StartUnlockLockedGroupTaskStepsTicker as a concurrent task.

  const std::string reason = server.run();
  logger::Error("Failed to listen on %s:%s: %s", Cfg.Host, Cfg.Port, reason.empty() ? "server stopped" : reason);
  std::exit(1);
}

}  // namespace

int main() {
  // A peer that closes its socket while we write must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  prepare();
  serve();
}
