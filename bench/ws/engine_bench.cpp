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

namespace {

using Clock = std::chrono::steady_clock;

double cpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

void pinTo(const char* cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  int from = 0, to = 0;
  if (std::sscanf(cpus, "%d-%d", &from, &to) == 2) {
    for (int c = from; c <= to; ++c) CPU_SET(c, &set);
  } else {
    CPU_SET(std::atoi(cpus), &set);
  }
  ::sched_setaffinity(0, sizeof set, &set);
}

// The child: opens `n` sockets, upgrades them, and counts server frames until `expected` arrived;
// writes one byte to `done` when the upgrades are answered and one more at the end.
int runClients(unsigned short port, int n, long expected, int done) {
  const std::string upgrade =
      "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  struct Conn {
    int fd;
    bool open = false;
    std::string pending;
  };
  std::vector<Conn> conns(n);
  const int ep = ::epoll_create1(0);
  for (int i = 0; i < n; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 1;
    if (::send(fd, upgrade.data(), upgrade.size(), 0) != static_cast<ssize_t>(upgrade.size())) return 1;
    conns[i].fd = fd;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = static_cast<unsigned>(i);
    ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
  }
  int opened = 0;
  long frames = 0;
  static char buf[1 << 16];
  epoll_event events[256];
  while (frames < expected) {
    const int k = ::epoll_wait(ep, events, 256, 10000);
    if (k <= 0) {
      std::fprintf(stderr, "clients: stalled at %ld of %ld frames\n", frames, expected);
      return 1;
    }
    for (int e = 0; e < k; ++e) {
      Conn& c = conns[events[e].data.u32];
      const ssize_t got = ::recv(c.fd, buf, sizeof buf, 0);
      if (got <= 0) return 1;
      c.pending.append(buf, static_cast<std::size_t>(got));
      std::size_t at = 0;
      if (!c.open) {
        const auto end = c.pending.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        at = end + 4;
        c.open = true;
        if (++opened == n && ::write(done, "o", 1) != 1) return 1;
      }
      for (;;) {
        if (c.pending.size() - at < 2) break;
        std::size_t len = static_cast<unsigned char>(c.pending[at + 1]) & 0x7f, head = 2;
        if (len == 126) {
          if (c.pending.size() - at < 4) break;
          len = (static_cast<unsigned char>(c.pending[at + 2]) << 8) | static_cast<unsigned char>(c.pending[at + 3]);
          head = 4;
        }
        if (c.pending.size() - at < head + len) break;
        at += head + len;
        ++frames;
      }
      c.pending.erase(0, at);
    }
  }
  return ::write(done, "d", 1) == 1 ? 0 : 1;
}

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
    return runClients(port, n, static_cast<long>(n) * m, donePipe[1]);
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
