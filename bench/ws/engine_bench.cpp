// The WebSocket engine alone, without database or hub: a child process holds N sockets and reads every
// frame; the server sends M broadcasts of one shared payload to all of them, each under a WsSendBatch,
// with a pause between broadcasts. Prints the server process's CPU time per delivered frame (its
// shard threads and the sending thread) and the time from the first send until the last frame arrived.
//   engine_bench N M [payload bytes = 120] [pause µs = 2000] [client cpus = 5-12]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/http.hpp"
#include "platform/wsbatch.hpp"

#include "ws_clients.hpp"

namespace {

using wsbench::cpuSeconds;
using wsbench::pinTo;

using Clock = std::chrono::steady_clock;

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 5000;
  const int m = argc > 2 ? std::atoi(argv[2]) : 200;
  const std::size_t payloadBytes = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 120;
  const int pauseMicros = argc > 4 ? std::atoi(argv[4]) : 2000;
  const char* clientCpus = argc > 5 ? argv[5] : "5-12";

  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);

  int portPipe[2], donePipe[2];
  if (::pipe(portPipe) != 0 || ::pipe(donePipe) != 0) return 1;
  const pid_t child = ::fork();
  if (child == 0) {
    pinTo(clientCpus);
    unsigned short port = 0;
    if (::read(portPipe[0], &port, sizeof port) != sizeof port) return 1;
    return wsbench::runClients(port, n, static_cast<long>(n) * m, donePipe[1], 10000);
  }

  std::mutex mu;
  std::vector<platform::http::WsConnectionPtr> conns;
  platform::http::ServerOptions opts;
  opts.host = "127.0.0.1";
  opts.port = "0";
  std::promise<unsigned short> listening;
  opts.onListening = [&](unsigned short p) { listening.set_value(p); };
  platform::http::Server server(opts);
  platform::http::WsEndpoint ws;
  ws.path = "/ws";
  ws.onOpen = [&](platform::http::WsConnectionPtr c, std::function<void()> ready) {
    {
      std::lock_guard lock(mu);
      conns.push_back(std::move(c));
    }
    ready();
  };
  server.setWebSocket(std::move(ws));
  std::thread serverThread([&] { server.run(); });
  unsigned short port = listening.get_future().get();
  [[maybe_unused]] auto w = ::write(portPipe[1], &port, sizeof port);

  char flag = 0;
  if (::read(donePipe[0], &flag, 1) != 1 || flag != 'o') return 1;
  for (;; std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
    std::lock_guard lock(mu);
    if (static_cast<int>(conns.size()) == n) break;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  auto payload = std::make_shared<const std::string>(payloadBytes, 'x');
  const double cpu0 = cpuSeconds();
  const auto t0 = Clock::now();
  for (int i = 0; i < m; ++i) {
    {
      platform::http::WsSendBatch batch;
      for (auto& c : conns) (void)c->sendText(payload);  // a refused send shows as a missing frame
    }
    std::this_thread::sleep_for(std::chrono::microseconds(pauseMicros));
  }
  const bool ok = ::read(donePipe[0], &flag, 1) == 1 && flag == 'd';
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = cpuSeconds() - cpu0;
  const double frames = static_cast<double>(n) * m;
  std::printf("%s: %d sockets, %d broadcasts of %zu bytes: %.3f s, server CPU %.3f s = %.1f ns per frame (%.2f cores)\n",
              ok ? "ok" : "FAILED", n, m, payloadBytes, wall, cpu, cpu / frames * 1e9, cpu / wall);
  server.stop();
  serverThread.join();
  int status = 0;
  ::waitpid(child, &status, 0);
  return ok ? 0 : 1;
}
