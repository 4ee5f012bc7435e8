// What the WebSocket benches share: the process's CPU time, pinning to CPUs, and the child process that
// holds the client sockets and counts the frames the server sends them.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace wsbench {

inline double cpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// The process's CPU time in user space only: what the engine's own code costs, without the kernel's
// work of each write.
inline double userCpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6;
}

inline void pinTo(const char* cpus) {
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
// writes one byte to `done` when the upgrades are answered and one more at the end. Gives up (1) when
// no frame arrives for `stallMillis`.
inline int runClients(unsigned short port, int n, long expected, int done, int stallMillis) {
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
    const int k = ::epoll_wait(ep, events, 256, stallMillis);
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

}  // namespace wsbench
