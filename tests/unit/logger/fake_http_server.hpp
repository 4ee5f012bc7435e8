/*
 * The constructor binds a loopback socket and starts one thread that accepts connections. Each
 * accepted connection gets a thread of its own, which collects bytes in a buffer, cuts requests
 * out of it, records them and writes the canned answer. A test gives url() to the code it
 * exercises and reads requests() afterwards; a mutex guards the lists shared with the connection
 * threads. The destructor ends the accepting thread first, then wakes and joins the connection
 * threads, and closes their descriptors last.
 */
#pragma once
// A tiny HTTP/1.1 server on 127.0.0.1 (port 0) for tests of outbound requests. It records every request
// and answers each with a fixed status and body, or, in hang mode, never answers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <strings.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

struct RecordedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Names are compared without regard to case and the first match wins. An absent header gives an
  // empty string, just like a header with an empty value.
  std::string header(const std::string& name) const {
    for (const auto& [n, v] : headers) {
      if (strcasecmp(n.c_str(), name.c_str()) == 0) return v;
    }
    return {};
  }
};

class FakeHttpServer {
 public:
  FakeHttpServer(int status, std::string body, bool hang = false)
      : status_(status), body_(std::move(body)), hang_(hang) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port; getsockname reads the choice back for url().
    addr.sin_port = 0;
    ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listenFd_, 64);
    socklen_t len = sizeof addr;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started in the body because mu_, open_ and handlers_ are declared after acceptor_ and must
    // exist before the thread uses them.
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~FakeHttpServer() {
    stopping_ = true;
    ::shutdown(listenFd_, SHUT_RDWR);
    ::close(listenFd_);
    acceptor_.join();
    // Handlers are joined without mu_ held, since one may still need it to record a request;
    // joining under the lock could deadlock.
    std::vector<std::thread> handlers;
    {
      std::lock_guard lock(mu_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);  // blocked reads return, handlers end
      handlers.swap(handlers_);
    }
    for (auto& t : handlers) t.join();
    // serve() leaves its descriptor open, so closing waits until no thread can still be reading
    // from it.
    for (int fd : open_) ::close(fd);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<RecordedRequest> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void acceptLoop() {
    while (!stopping_) {
      const int fd = ::accept(listenFd_, nullptr, nullptr);
      if (fd < 0) return;
      std::lock_guard lock(mu_);
      open_.push_back(fd);
      handlers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    // Bytes beyond the current request stay here for the next one on the same connection.
    std::string buf;
    char chunk[4096];
    for (;;) {
      auto headerEnd = buf.find("\r\n\r\n");
      while (headerEnd == std::string::npos) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) return;
        buf.append(chunk, static_cast<std::size_t>(n));
        headerEnd = buf.find("\r\n\r\n");
      }
      RecordedRequest req;
      const std::string head = buf.substr(0, headerEnd);
      std::size_t lineEnd = head.find("\r\n");
      const std::string first = head.substr(0, lineEnd);
      req.method = first.substr(0, first.find(' '));
      // In "POST /v1/log HTTP/1.1" the spaces are at 4 and 12, so 12 - 4 - 1 = 7 characters from
      // index 5 give "/v1/log".
      req.target = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
      std::size_t contentLength = 0;
      while (lineEnd != std::string::npos) {
        const std::size_t start = lineEnd + 2;
        lineEnd = head.find("\r\n", start);
        // The last header has no line break, as head stops before the blank line; npos then takes
        // the rest and ends the loop.
        const std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        req.headers.emplace_back(line.substr(0, colon), value);
        if (strcasecmp(line.substr(0, colon).c_str(), "Content-Length") == 0) contentLength = std::stoul(value);
      }
      buf.erase(0, headerEnd + 4);
      while (buf.size() < contentLength) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) return;
        buf.append(chunk, static_cast<std::size_t>(n));
      }
      req.body = buf.substr(0, contentLength);
      buf.erase(0, contentLength);
      {
        // Recorded before the answer is written, so a client that has its answer can rely on
        // finding its request in requests().
        std::lock_guard lock(mu_);
        requests_.push_back(req);
      }
      if (hang_) {
        while (::read(fd, chunk, sizeof chunk) > 0) {
        }
        return;
      }
      const std::string answer = "HTTP/1.1 " + std::to_string(status_) + " X\r\nContent-Length: " +
                                 std::to_string(body_.size()) + "\r\n\r\n" + body_;
      if (::write(fd, answer.data(), answer.size()) < 0) return;
    }
  }

  const int status_;
  const std::string body_;
  const bool hang_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<RecordedRequest> requests_;  // guarded by mu_
  std::vector<int> open_;                  // guarded by mu_
  std::vector<std::thread> handlers_;      // guarded by mu_
};

}  // namespace testing_support
