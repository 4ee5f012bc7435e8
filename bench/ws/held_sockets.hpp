// The setup the in-process WebSocket benches share: a child process (ws_clients.hpp) that holds the
// client sockets, and the server on a free loopback port that accepts them.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/http.hpp"

#include "ws_clients.hpp"

namespace wsbench {

// Raises the descriptor limit to its hard limit, forks the child (pinned to `clientCpus`; it opens `n`
// sockets and waits for `expectedFrames`, giving up after `stallMillis` without one), serves `/ws`, and
// returns once all `n` connections are open. In the child, start() exits with the child's status; in
// the parent it returns false when the setup failed. Stops the server and reaps the child when destroyed.
class HeldSockets {
 public:
  bool start(int n, long expectedFrames, const char* clientCpus, int stallMillis) {
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);

    int portPipe[2];
    if (::pipe(portPipe) != 0 || ::pipe(donePipe_) != 0) return false;
    child_ = ::fork();
    if (child_ == 0) {
      pinTo(clientCpus);
      unsigned short port = 0;
      if (::read(portPipe[0], &port, sizeof port) != sizeof port) std::exit(1);
      std::exit(runClients(port, n, expectedFrames, donePipe_[1], stallMillis));
    }

    platform::http::ServerOptions opts;
    opts.host = "127.0.0.1";
    opts.port = "0";
    std::promise<unsigned short> listening;
    opts.onListening = [&](unsigned short p) { listening.set_value(p); };
    server_.emplace(opts);
    platform::http::WsEndpoint ws;
    ws.path = "/ws";
    ws.onOpen = [this](platform::http::WsConnectionPtr c, std::function<void()> ready) {
      {
        std::lock_guard lock(mu_);
        conns_.push_back(std::move(c));
      }
      ready();
    };
    server_->setWebSocket(std::move(ws));
    serverThread_ = std::thread([this] { server_->run(); });
    unsigned short port = listening.get_future().get();
    [[maybe_unused]] auto w = ::write(portPipe[1], &port, sizeof port);

    char flag = 0;
    if (::read(donePipe_[0], &flag, 1) != 1 || flag != 'o') return false;
    for (;; std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
      std::lock_guard lock(mu_);
      if (static_cast<int>(conns_.size()) == n) return true;
    }
  }

  // The open connections, in the order they opened; complete once start() returned true.
  std::vector<platform::http::WsConnectionPtr>& conns() { return conns_; }

  // Waits until the child got every expected frame (true) or gave up (false).
  bool waitDone() {
    char flag = 0;
    done_ = ::read(donePipe_[0], &flag, 1) == 1 && flag == 'd';
    return done_;
  }

  ~HeldSockets() {
    if (serverThread_.joinable()) {
      server_->stop();
      serverThread_.join();
    }
    if (child_ > 0) {
      if (!done_) ::kill(child_, SIGTERM);  // a failed run does not wait for the child's own time-out
      int status = 0;
      ::waitpid(child_, &status, 0);
    }
  }

 private:
  int donePipe_[2] = {-1, -1};
  pid_t child_ = -1;
  bool done_ = false;
  std::mutex mu_;
  std::vector<platform::http::WsConnectionPtr> conns_;  // guarded by mu_ until start() returned
  std::optional<platform::http::Server> server_;
  std::thread serverThread_;
};

}  // namespace wsbench
