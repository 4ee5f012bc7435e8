// The server over real sockets on 127.0.0.1: keep-alive and pipelining, CORS preflight, the body limit,
// admission, and WebSocket framing, close handshakes and back-pressure, seen with a raw client.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <atomic>
#include <condition_variable>
#include <stdexcept>
#include <future>
#include <mutex>
#include <thread>

#include <boost/beast/http.hpp>

#include "platform/fiber.hpp"
#include "platform/http.hpp"
#include "platform/wsbatch.hpp"

namespace platform::http::detail {
unsigned UsableCores();
}  // namespace platform::http::detail

namespace platform::http {
namespace {

namespace bhttp = boost::beast::http;
using RawResponse = bhttp::response<bhttp::string_body>;

std::string str(boost::beast::string_view s) { return std::string(s.data(), s.size()); }

// A blocking client socket whose reads give up after a few seconds, so a broken server fails a test
// instead of hanging it.
class RawClient {
 public:
  // `receiveBuffer` (bytes) makes the socket's receive buffer small, so that a client that does not
  // read fills up the server's side soon.
  explicit RawClient(unsigned short port, int receiveBuffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() { close(); }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  // False when the connection failed before all of `data` was sent.
  bool send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Sends `data` in pieces of `piece` bytes, each in a segment of its own and a moment after what was
  // sent before, so that the server reads them one by one.
  void sendInPieces(std::string_view data, std::size_t piece) {
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    for (std::size_t at = 0; at < data.size(); at += piece) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      send(data.substr(at, piece));
    }
  }

  // One response, parsed as it arrives; nullopt when the connection ends or stalls first.
  std::optional<RawResponse> readResponse(bool head = false) {
    bhttp::response_parser<bhttp::string_body> parser;
    parser.eager(true);
    parser.skip(head);
    while (!parser.is_done()) {
      boost::beast::error_code ec;
      std::size_t used = pending_.empty() ? 0 : parser.put(boost::asio::buffer(pending_), ec);
      pending_.erase(0, used);
      if (ec && ec != bhttp::error::need_more) return std::nullopt;
      if (parser.is_done()) break;
      if ((pending_.empty() || ec == bhttp::error::need_more) && !fill()) return std::nullopt;
    }
    return parser.release();
  }

  // Exactly n bytes, or what came before the connection ended or stalled.
  std::string read(std::size_t n) {
    while (pending_.size() < n && fill()) {
    }
    std::string out = pending_.substr(0, n);
    pending_.erase(0, out.size());
    return out;
  }

  // True when the peer closes (rather than stalls) before sending anything more.
  bool closedByPeer() { return pending_.empty() && !fill() && lastRecv_ == 0; }

  // ---- WebSocket framing (client frames are masked) ----

  bool upgrade(const std::string& target) {
    send("GET " + target +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    auto res = readResponse();
    return res && res->result_int() == 101 &&
           str((*res)["Sec-WebSocket-Accept"]) == "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";
  }

  void sendFrame(int opcode, std::string_view payload) { send(frame(opcode, payload)); }

  static std::string frame(int opcode, std::string_view payload, bool fin = true) {
    std::string f = header(opcode, payload.size(), fin);
    const char mask[4] = {0x12, 0x34, 0x56, 0x78};
    f.replace(f.size() - 4, 4, mask, 4);
    for (std::size_t i = 0; i < payload.size(); ++i) f.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
    return f;
  }

  // The header of a frame announcing `size` bytes, masked with zeros (the payload follows as it is).
  static std::string header(int opcode, std::uint64_t size, bool fin = true) {
    std::string f;
    f.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
    if (size < 126) {
      f.push_back(static_cast<char>(0x80 | size));
    } else if (size <= 0xFFFF) {
      f.push_back(static_cast<char>(0x80 | 126));
      f.push_back(static_cast<char>(size >> 8));
      f.push_back(static_cast<char>(size & 0xff));
    } else {
      f.push_back(static_cast<char>(0x80 | 127));
      for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((size >> (8 * i)) & 0xff));
    }
    f.append(4, '\0');
    return f;
  }

  void sendClose(int code) { sendFrame(8, std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)}); }

  struct Frame {
    int opcode = -1;  // -1: nothing arrived
    std::string payload;
  };
  Frame readFrame() {
    std::string head = read(2);
    if (head.size() < 2) return {};
    std::size_t len = static_cast<unsigned char>(head[1]) & 0x7f;
    if (len == 126) {
      std::string ext = read(2);
      len = (static_cast<unsigned char>(ext[0]) << 8) | static_cast<unsigned char>(ext[1]);
    } else if (len == 127) {
      std::string ext = read(8);
      len = 0;
      for (unsigned char c : ext) len = (len << 8) | c;
    }
    return Frame{static_cast<unsigned char>(head[0]) & 0x0f, read(len)};
  }

 private:
  bool fill() {
    char buf[65536];
    lastRecv_ = ::recv(fd_, buf, sizeof buf, 0);
    if (lastRecv_ <= 0) return false;
    pending_.append(buf, static_cast<std::size_t>(lastRecv_));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  ssize_t lastRecv_ = 0;
  std::string pending_;
};

// What the endpoint's callbacks saw, for the test thread to wait on.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<WsConnectionPtr> opened;
  std::vector<std::string> texts;
  struct Closed {
    std::uint64_t id;
    WsCloseInfo info;
    std::string lateSendError;  // what a send from onClose said
  };
  std::vector<Closed> closes;
  std::function<void()> heldNext;
  int handlerHits = 0;

  template <class Pred>
  bool waitFor(Pred pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(5), pred);
  }
  void notify() { cv.notify_all(); }
};

class ServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    seen_ = new Seen;
    ServerOptions opts;
    opts.host = "127.0.0.1";
    opts.port = "0";
    opts.ioThreads = 2;
    opts.workerThreads = 4;
    std::promise<unsigned short> listening;
    opts.onListening = [&listening](unsigned short p) { listening.set_value(p); };
    server_ = new Server(opts);

    auto root = server_->router().root();
    root.get("/echo", [](Request& req, Response& res) { res.text(200, "echo:" + req.query); });
    // "/bytes?N": a body of N bytes that says where each byte stands.
    root.get("/bytes", [](Request& req, Response& res) {
      std::string body(std::stoul(req.query), '\0');
      for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
      res.text(200, std::move(body));
    });
    root.get("/slow", [](Request&, Response& res) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      res.text(200, "slow");
    });
    // Where a handler runs, and a fiber route that waits as a database statement would.
    auto where = [](Request&, Response& res) { res.text(200, platform::fiber::OnFiber() ? "fiber" : "worker"); };
    root.get("/where", where);
    root.add("GET", "/fiber/where", where, RunOn::kFiber);
    root.add(
        "GET", "/fiber/wait",
        [](Request& req, Response& res) {
          (void)platform::fiber::WaitFd(-1, POLLIN, std::chrono::milliseconds(100));
          res.text(200, "waited:" + req.query);
        },
        RunOn::kFiber);
    root.add(
        "GET", "/fiber/throw", [](Request&, Response&) { throw std::runtime_error("handler failed"); },
        RunOn::kFiber);
    root.post("/count", [](Request& req, Response& res) {
      std::lock_guard lock(seen_->mu);
      ++seen_->handlerHits;
      res.text(200, std::to_string(req.body.size()));
    });
    root.add("OPTIONS", "/count", [](Request&, Response& res) {
      std::lock_guard lock(seen_->mu);
      ++seen_->handlerHits;
      res.text(200, "handler");
    });

    WsEndpoint ws;
    ws.path = "/ws";
    ws.maxQueuedBytes = 1 << 20;
    ws.admit = [](const Request& req, Response& res, std::map<std::string, std::string>& locals) {
      if (req.query.find("deny") != std::string::npos) {
        res.text(401, "Unauthorized");
        return false;
      }
      locals["userId"] = "u1";
      return true;
    };
    ws.onOpen = [](WsConnectionPtr conn, std::function<void()> ready) {
      {
        std::lock_guard lock(seen_->mu);
        seen_->opened.push_back(conn);
      }
      seen_->notify();
      ready();
    };
    ws.onText = [](WsConnectionPtr conn, std::string text, std::function<void()> next) {
      {
        std::lock_guard lock(seen_->mu);
        seen_->texts.push_back(text);
        if (text == "hold") {
          seen_->heldNext = std::move(next);
          seen_->notify();
          return;
        }
      }
      seen_->notify();
      // The echo server ignores refused sends: the tests read what reached the peer.
      if (text == "close4001") {
        (void)conn->sendClose(4001);
      } else if (text == "close1005") {
        (void)conn->sendClose(kCloseNoStatus);
      } else {
        (void)conn->sendText("echo:" + text);
      }
      next();
    };
    ws.onBinary = [](WsConnectionPtr conn, std::size_t size, std::function<void()> next) {
      (void)conn->sendText("binary:" + std::to_string(size));
      next();
    };
    ws.onClose = [](WsConnectionPtr conn, WsCloseInfo info) {
      auto sent = conn->sendText("late");
      {
        std::lock_guard lock(seen_->mu);
        seen_->closes.push_back({conn->id(), info, sent ? "" : sent.error().message});
      }
      seen_->notify();
    };
    server_->setWebSocket(std::move(ws));

    thread_ = new std::thread([] {
      std::string err = server_->run();
      EXPECT_EQ(err, "");
    });
    auto future = listening.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    port_ = future.get();
  }

  static void TearDownTestSuite() {
    server_->stop();
    thread_->join();
    delete thread_;
    delete seen_;  // drops the connections before the server goes
    delete server_;
  }

  void SetUp() override {
    std::lock_guard lock(seen_->mu);
    seen_->opened.clear();
    seen_->texts.clear();
    seen_->closes.clear();
    seen_->handlerHits = 0;
  }

  // Opens a WebSocket and returns the server's side of it.
  WsConnectionPtr openWs(RawClient& c) {
    EXPECT_TRUE(c.upgrade("/ws?auth=1"));
    EXPECT_TRUE(seen_->waitFor([] { return !seen_->opened.empty(); }));
    std::lock_guard lock(seen_->mu);
    return seen_->opened.empty() ? nullptr : seen_->opened.back();
  }

  // How the connection `conn` ended (connections of earlier tests may end at any time, too).
  Seen::Closed waitClosed(const WsConnectionPtr& conn) {
    std::optional<Seen::Closed> found;
    EXPECT_TRUE(seen_->waitFor([&] {
      for (const auto& c : seen_->closes) {
        if (c.id == conn->id()) found = c;
      }
      return found.has_value();
    }));
    return found.value_or(Seen::Closed{});
  }
  WsCloseInfo waitClose(const WsConnectionPtr& conn) { return waitClosed(conn).info; }

  static void expectCors(const RawResponse& res) {
    EXPECT_EQ(str(res["Vary"]), "Origin");
    EXPECT_EQ(str(res["Access-Control-Allow-Origin"]), "*");
    EXPECT_EQ(res.count("Server"), 0u);
  }

  static inline Server* server_ = nullptr;
  static inline std::thread* thread_ = nullptr;
  static inline Seen* seen_ = nullptr;
  static inline unsigned short port_ = 0;
};

TEST_F(ServerTest, KeepAliveAnswersPipelinedRequestsInOrder) {
  RawClient c(port_);
  ASSERT_TRUE(c.connected());
  // The slow request first: its answer must still come before the fast one's.
  c.send(
      "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /echo?b HTTP/1.1\r\nHost: x\r\n\r\n");
  auto first = c.readResponse();
  auto second = c.readResponse();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->body(), "slow");
  EXPECT_EQ(second->body(), "echo:b");
  expectCors(*first);
  EXPECT_EQ(str((*first)["Content-Type"]), "text/plain; charset=utf-8");

  // HEAD gets the GET's length without the body, and the connection stays usable.
  c.send("HEAD /echo?abc HTTP/1.1\r\nHost: x\r\n\r\n");
  auto head = c.readResponse(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(str((*head)["Content-Length"]), "8");
  c.send("POST /count HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello");
  auto third = c.readResponse();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->body(), "5");
}

TEST_F(ServerTest, FiberRoutesAnswerInOrderBesideWorkerRoutes) {
  RawClient c(port_);
  ASSERT_TRUE(c.connected());
  // A waiting fiber route first, then a worker route, a HEAD of a fiber route and a fiber route that
  // throws: the answers come in request order, the failure as 500, and the connection stays usable.
  c.send(
      "GET /fiber/wait?a HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /where HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /fiber/where HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /fiber/throw HTTP/1.1\r\nHost: x\r\n\r\n");
  auto waited = c.readResponse();
  auto worker = c.readResponse();
  auto fiber = c.readResponse();
  auto thrown = c.readResponse();
  ASSERT_TRUE(waited && worker && fiber && thrown);
  EXPECT_EQ(waited->body(), "waited:a");
  expectCors(*waited);
  EXPECT_EQ(worker->body(), "worker");
  EXPECT_EQ(fiber->body(), "fiber");
  EXPECT_EQ(thrown->result_int(), 500u);

  c.send("HEAD /fiber/where HTTP/1.1\r\nHost: x\r\n\r\n");
  auto head = c.readResponse(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(str((*head)["Content-Length"]), "5");
}

// Small answers are sent by the worker that made them, bigger ones (and whatever the socket does not
// take at once) from the connection's strand: either way an answer arrives whole, with the same
// headers, in order behind the one before it, and "Connection: close" still ends the connection.
TEST_F(ServerTest, AnswersOfEverySizeArriveWholeInOrderWithTheSameHeaders) {
  const std::vector<std::size_t> sizes = {0, 10, 64 * 1024, 64 * 1024 + 1, 3u << 20};
  std::optional<std::vector<std::pair<std::string, std::string>>> headersSeen;
  for (std::size_t size : sizes) {
    for (bool close : {false, true}) {
      SCOPED_TRACE(std::to_string(size) + (close ? " close" : " keep-alive"));
      // A late reader with a small receive buffer, and answers asked for in a row: once the socket's
      // send buffer (megabytes on loopback) is full, it takes only a part of an answer.
      const int kCopies = size == 64 * 1024 ? 160 : 2;
      RawClient c(port_, 4096);
      ASSERT_TRUE(c.connected());
      std::string requests;
      for (int i = 0; i < kCopies; ++i) requests += "GET /bytes?" + std::to_string(size) + " HTTP/1.1\r\nHost: x\r\n\r\n";
      c.send(requests + "GET /echo?after HTTP/1.1\r\nHost: x\r\n" + (close ? "Connection: close\r\n" : "") + "\r\n");
      std::this_thread::sleep_for(std::chrono::milliseconds(kCopies > 2 ? 500 : 50));
      std::optional<RawResponse> big;
      for (int i = 0; i < kCopies; ++i) {
        big = c.readResponse();
        ASSERT_TRUE(big);
        ASSERT_EQ(big->body().size(), size);
        for (std::size_t at = 0; at < size; at += 4099) ASSERT_EQ(big->body()[at], static_cast<char>('a' + at % 26)) << at;
      }
      auto after = c.readResponse();
      ASSERT_TRUE(after);
      EXPECT_EQ(after->body(), "echo:after");

      std::vector<std::pair<std::string, std::string>> headers;
      for (const auto& field : *big) {
        if (field.name() != bhttp::field::content_length) headers.emplace_back(str(field.name_string()), str(field.value()));
      }
      if (size > 0) {
        if (!headersSeen) headersSeen = headers;
        EXPECT_EQ(headers, *headersSeen);
      }
      EXPECT_EQ(str((*big)["Content-Length"]), std::to_string(size));
      if (close) {
        EXPECT_TRUE(c.closedByPeer());
      } else {
        c.send("GET /echo?third HTTP/1.1\r\nHost: x\r\n\r\n");
        auto third = c.readResponse();
        ASSERT_TRUE(third);
        EXPECT_EQ(third->body(), "echo:third");
      }
    }
  }
}

TEST_F(ServerTest, AnswersRefusalsWithTheirTexts) {
  struct Case {
    std::string request;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"GET /missing HTTP/1.1\r\nHost: x\r\n\r\n", 404, "Cannot GET /missing"},
      {"DELETE /echo HTTP/1.1\r\nHost: x\r\n\r\n", 405, "Method Not Allowed"},
      {"GET /ws HTTP/1.1\r\nHost: x\r\n\r\n", 426, "Upgrade Required"},
      {"POST /ws HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 426, "Upgrade Required"},
      {"GET /ws?deny=1 HTTP/1.1\r\nHost: x\r\n\r\n", 401, "Unauthorized"},
      {"GET /wsx HTTP/1.1\r\nHost: x\r\n\r\n", 404, "Cannot GET /wsx"},
  };
  RawClient c(port_);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.request);
    c.send(tc.request);
    auto res = c.readResponse();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), tc.status);
    EXPECT_EQ(res->body(), tc.body);
    expectCors(*res);
  }
}

TEST_F(ServerTest, OptionsIsAnsweredBeforeAnyHandler) {
  RawClient c(port_);
  c.send(
      "OPTIONS /count HTTP/1.1\r\nHost: x\r\nOrigin: http://a\r\nAccess-Control-Request-Method: POST\r\n"
      "Access-Control-Request-Headers: X-Authorization, content-type\r\n\r\n"
      "OPTIONS /no/such/path HTTP/1.1\r\nHost: x\r\n\r\n");
  for (bool withHeaders : {true, false}) {
    SCOPED_TRACE(withHeaders);
    auto res = c.readResponse();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 204);
    EXPECT_EQ(str((*res)["Vary"]), "Origin, Access-Control-Request-Method, Access-Control-Request-Headers");
    EXPECT_EQ(str((*res)["Access-Control-Allow-Origin"]), "*");
    EXPECT_EQ(str((*res)["Access-Control-Allow-Methods"]), "GET,POST,HEAD,PUT,DELETE,PATCH");
    EXPECT_EQ(str((*res)["Access-Control-Allow-Headers"]), withHeaders ? "X-Authorization, content-type" : "");
    EXPECT_EQ(res->count("Access-Control-Allow-Headers"), withHeaders ? 1u : 0u);
    for (const char* absent :
         {"Access-Control-Allow-Credentials", "Access-Control-Expose-Headers", "Access-Control-Max-Age", "Server"}) {
      EXPECT_EQ(res->count(absent), 0u) << absent;
    }
  }
  std::lock_guard lock(seen_->mu);
  EXPECT_EQ(seen_->handlerHits, 0);
}

// Beast's parser fails an assertion when an empty chunked body's last chunk "0\r\n" reaches it alone
// and then one byte more; the server must read such a body as it reads any other.
TEST_F(ServerTest, ChunkedBodiesAreReadInWhateverPiecesTheyArrive) {
  struct Case {
    std::string head;    // sent at once
    std::string rest;    // sent in pieces
    std::size_t piece;
    std::string counted;  // the body length the handler saw
  };
  const std::string chunked = "POST /count HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::vector<Case> cases = {
      {chunked + "0\r\n", "\r\n", 1, "0"},
      {chunked, "0\r\n\r\n", 3, "0"},
      {chunked + "0\r\n", "X-Trailer: 1\r\n\r\n", 1, "0"},
      {chunked, "5\r\nhello\r\n1\r\n!\r\n0\r\n\r\n", 1, "6"},
      {"POST /count HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n", "hello", 1, "5"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.head + tc.rest);
    RawClient c(port_);
    c.send(tc.head);
    c.sendInPieces(tc.rest, tc.piece);
    auto res = c.readResponse();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 200);
    EXPECT_EQ(res->body(), tc.counted);
  }
  // A bad chunk is still refused, and a body cut off by the peer closing gets no answer.
  RawClient bad(port_);
  bad.send(chunked + "zz\r\n\r\n");
  auto refused = bad.readResponse();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->result_int(), 400);
  RawClient cut(port_);
  cut.send(chunked + "5\r\nhel");
  ::shutdown(cut.fd(), SHUT_WR);
  EXPECT_TRUE(cut.closedByPeer());
}

TEST_F(ServerTest, BodyOverTheLimitIsRefusedBeforeItIsSent) {
  RawClient c(port_);
  c.send("POST /count HTTP/1.1\r\nHost: x\r\nContent-Length: 104857601\r\n\r\n");
  auto res = c.readResponse();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 413);
  EXPECT_EQ(res->body(), "Request Entity Too Large");
  expectCors(*res);
  EXPECT_TRUE(c.closedByPeer());
  std::lock_guard lock(seen_->mu);
  EXPECT_EQ(seen_->handlerHits, 0);
}

TEST_F(ServerTest, WebSocketEchoBinaryAndServerClose) {
  RawClient c(port_);
  auto conn = openWs(c);
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->locals().at("userId"), "u1");

  c.sendFrame(1, "hi");
  auto echo = c.readFrame();
  EXPECT_EQ(echo.opcode, 1);
  EXPECT_EQ(echo.payload, "echo:hi");
  c.sendFrame(2, "abc");
  auto bin = c.readFrame();
  EXPECT_EQ(bin.payload, "binary:3");

  // The close frame carries exactly the code; later sends fail, and the server reads on (dropping what
  // it reads) until the peer answers.
  c.sendFrame(1, "close4001");
  auto close = c.readFrame();
  EXPECT_EQ(close.opcode, 8);
  EXPECT_EQ(close.payload, std::string("\x0F\xA1", 2));
  auto afterClose = conn->sendText("after close");
  ASSERT_FALSE(afterClose);
  EXPECT_FALSE(afterClose.error().message.empty());
  c.sendFrame(1, "dropped while closing");
  c.sendClose(4001);
  // The server ends the TCP connection first; it reports the end once the client has gone too.
  EXPECT_TRUE(c.closedByPeer());
  c.close();
  auto closed = waitClosed(conn);
  EXPECT_EQ(closed.info.code, 4001);
  EXPECT_FALSE(closed.lateSendError.empty());
  std::lock_guard lock(seen_->mu);
  // A message that comes after our close frame is read (the peer's close frame behind it was found)
  // but not handed on.
  EXPECT_EQ(seen_->texts, (std::vector<std::string>{"hi", "close4001"}));
}

TEST_F(ServerTest, WebSocketCloseWithoutStatusHasNoPayload) {
  RawClient c(port_);
  auto conn = openWs(c);
  ASSERT_TRUE(conn);
  c.sendFrame(1, "close1005");
  auto close = c.readFrame();
  EXPECT_EQ(close.opcode, 8);
  EXPECT_EQ(close.payload, "");
  c.sendFrame(8, "");
  EXPECT_TRUE(c.closedByPeer());
  c.close();
  EXPECT_EQ(waitClose(conn).code, kCloseNoStatus);
}

TEST_F(ServerTest, WebSocketReportsHowThePeerLeft) {
  {
    RawClient c(port_);
    auto conn = openWs(c);
    ASSERT_TRUE(conn);
    c.sendClose(1001);
    auto reply = c.readFrame();
    EXPECT_EQ(reply.opcode, 8);
    EXPECT_EQ(reply.payload, std::string("\x03\xE9", 2));
    c.close();
    EXPECT_EQ(waitClose(conn).code, 1001);
  }
  SetUp();
  WsConnectionPtr conn;
  {
    RawClient c(port_);
    conn = openWs(c);
    ASSERT_TRUE(conn);
  }  // dropped without a close frame
  auto info = waitClose(conn);
  EXPECT_EQ(info.code, kCloseAbnormal);
  EXPECT_FALSE(info.error.empty());
}

TEST_F(ServerTest, WebSocketReadsTheNextFrameOnlyAfterNext) {
  RawClient c(port_);
  ASSERT_TRUE(openWs(c));
  c.sendFrame(1, "hold");
  c.sendFrame(1, "second");
  ASSERT_TRUE(seen_->waitFor([] { return static_cast<bool>(seen_->heldNext); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::function<void()> next;
  {
    std::lock_guard lock(seen_->mu);
    EXPECT_EQ(seen_->texts, std::vector<std::string>{"hold"});
    next = std::move(seen_->heldNext);
    seen_->heldNext = nullptr;
  }
  std::thread([next] { next(); }).join();  // any thread may let the reader go on
  EXPECT_EQ(c.readFrame().payload, "echo:second");
}

TEST_F(ServerTest, WebSocketPeerThatDoesNotReadIsDropped) {
  RawClient c(port_);
  auto conn = openWs(c);
  ASSERT_TRUE(conn);
  // One shared payload for every send; the client never reads, so the socket buffers fill and then
  // the queue passes its bound of 1 MiB.
  auto payload = std::make_shared<const std::string>(64 * 1024, 'x');
  std::string err;
  bool refused = false;
  for (int i = 0; i < 2048 && !refused; ++i) {
    auto sent = conn->sendText(payload);
    refused = !sent;
    if (refused) err = sent.error().message;
  }
  EXPECT_TRUE(refused);
  EXPECT_EQ(err, "websocket: write queue full");
  auto info = waitClose(conn);
  EXPECT_EQ(info.code, kCloseAbnormal);
  EXPECT_EQ(info.error, "websocket: write queue full");
}

TEST_F(ServerTest, WebSocketPeerThatPingsAndDoesNotReadIsDropped) {
  RawClient c(port_);
  auto conn = openWs(c);
  ASSERT_TRUE(conn);
  // Pongs to a peer that never reads them fill the same bounded queue as text frames.
  std::string burst;
  const std::string payload(125, 'p');
  const char mask[4] = {0, 0, 0, 0};
  for (int i = 0; i < 1000; ++i) {
    burst.push_back(static_cast<char>(0x89));
    burst.push_back(static_cast<char>(0x80 | 125));
    burst.append(mask, 4);
    burst += payload;
  }
  bool dropped = false;
  for (int i = 0; i < 400 && !dropped; ++i) {
    c.send(burst);
    std::lock_guard lock(seen_->mu);
    for (const auto& closed : seen_->closes) dropped = dropped || closed.id == conn->id();
  }
  auto info = waitClose(conn);
  EXPECT_EQ(info.code, kCloseAbnormal);
  EXPECT_EQ(info.error, "websocket: write queue full");
}

TEST_F(ServerTest, WebSocketAnswersPingsAndEndsOnProtocolErrors) {
  RawClient c(port_);
  auto conn = openWs(c);
  ASSERT_TRUE(conn);
  c.sendFrame(9, "are you there");
  auto pong = c.readFrame();
  EXPECT_EQ(pong.opcode, 10);
  EXPECT_EQ(pong.payload, "are you there");
  // An unmasked client frame breaks the protocol: close 1002, then the server ends the connection.
  c.send(std::string("\x81\x02hi", 4));
  auto close = c.readFrame();
  EXPECT_EQ(close.opcode, 8);
  EXPECT_EQ(close.payload, std::string("\x03\xEA", 2));
  EXPECT_TRUE(c.closedByPeer());
  EXPECT_EQ(waitClose(conn).code, kCloseAbnormal);
}

TEST_F(ServerTest, WebSocketHandshakeChecksAndEarlyFrames) {
  const std::string head =
      "GET /ws?auth=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
  {
    RawClient c(port_);
    c.send(head + "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 8\r\n\r\n");
    auto res = c.readResponse();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 426);
    EXPECT_EQ(str((*res)["Sec-WebSocket-Version"]), "13");
  }
  {
    RawClient c(port_);
    c.send(head + "Sec-WebSocket-Key: short\r\nSec-WebSocket-Version: 13\r\n\r\n");
    auto res = c.readResponse();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 400);
  }
  // A frame sent in the same packet as the upgrade request is not lost.
  RawClient c(port_);
  c.send(head + "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n" +
         std::string("\x81\x82\x00\x00\x00\x00hi", 8));
  auto res = c.readResponse();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 101);
  EXPECT_EQ(str((*res)["Sec-WebSocket-Accept"]), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_EQ(c.readFrame().payload, "echo:hi");
}

// A server of its own, for tests that change the endpoint's limits or stop the server while
// connections are open. Its endpoint records into `seen`.
class WsOwnServer {
 public:
  // `ioThreads` is also the number of WebSocket shards.
  WsOwnServer(Seen& seen, WsEndpoint ws, unsigned ioThreads = 1) : seen_(seen) {
    ServerOptions opts;
    opts.host = "127.0.0.1";
    opts.port = "0";
    opts.ioThreads = ioThreads;
    opts.workerThreads = 2;
    std::promise<unsigned short> listening;
    opts.onListening = [&listening](unsigned short p) { listening.set_value(p); };
    server_ = std::make_unique<Server>(opts);
    ws.path = "/ws";
    ws.onOpen = [&seen](WsConnectionPtr conn, std::function<void()> ready) {
      {
        std::lock_guard lock(seen.mu);
        seen.opened.push_back(conn);
      }
      seen.notify();
      ready();
    };
    ws.onClose = [&seen](WsConnectionPtr conn, WsCloseInfo info) {
      {
        std::lock_guard lock(seen.mu);
        seen.closes.push_back({conn->id(), std::move(info), ""});
      }
      seen.notify();
    };
    server_->setWebSocket(std::move(ws));
    thread_ = std::thread([this] { server_->run(); });
    port_ = listening.get_future().get();
  }
  ~WsOwnServer() { stop(); }

  void stop() {
    if (!thread_.joinable()) return;
    server_->stop();
    thread_.join();
  }
  unsigned short port() const { return port_; }
  Server& server() { return *server_; }

  // Upgrades `c` and returns the server's side of it (the connection opened last).
  WsConnectionPtr open(RawClient& c, const std::string& target = "/ws") {
    std::size_t before;
    {
      std::lock_guard lock(seen_.mu);
      before = seen_.opened.size();
    }
    EXPECT_TRUE(c.upgrade(target));
    EXPECT_TRUE(seen_.waitFor([&] { return seen_.opened.size() > before; }));
    std::lock_guard lock(seen_.mu);
    return seen_.opened.size() > before ? seen_.opened.back() : nullptr;
  }

 private:
  Seen& seen_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
  unsigned short port_ = 0;
};

TEST(WsOwnServerTest, OurCloseStuckBehindUnreadFramesStillEndsAfterTheTimeout) {
  Seen seen;
  WsEndpoint ws;
  ws.handshakeTimeout = std::chrono::seconds(1);
  ws.maxQueuedBytes = 256u << 20;
  WsOwnServer server(seen, std::move(ws));
  RawClient c(server.port());
  auto conn = server.open(c);
  ASSERT_TRUE(conn);
  // The client reads nothing: far more than the socket buffers hold stays queued, and our close frame
  // behind it never leaves. The connection must still end once the closing time is over.
  auto payload = std::make_shared<const std::string>(64 * 1024, 'x');
  for (int i = 0; i < 512; ++i) ASSERT_TRUE(conn->sendText(payload));
  ASSERT_TRUE(conn->sendClose(1000));
  EXPECT_TRUE(seen.waitFor([&] { return !seen.closes.empty(); }));
  std::lock_guard lock(seen.mu);
  ASSERT_EQ(seen.closes.size(), 1u);
  EXPECT_EQ(seen.closes[0].info.code, kCloseAbnormal);
  EXPECT_EQ(seen.closes[0].info.error, "websocket: timed out closing the connection");
}

TEST(WsOwnServerTest, StoppingTheServerEndsOpenConnections) {
  Seen seen;
  WsOwnServer server(seen, WsEndpoint{});
  RawClient c(server.port());
  auto conn = server.open(c);
  ASSERT_TRUE(conn);
  server.stop();
  // The connection is still referenced here, yet it has ended: sends fail and the peer sees the end.
  auto afterStop = conn->sendText("after stop");
  ASSERT_FALSE(afterStop);
  EXPECT_EQ(afterStop.error().message, "websocket: connection closed");
  EXPECT_TRUE(c.closedByPeer());
}

// A shutdown's close frame reaches every open connection and every one that opens later; a connection
// ends when its peer answers, and the count of open ones follows.
TEST(WsOwnServerTest, CloseWebSocketsClosesOpenAndLaterConnections) {
  Seen seen;
  WsOwnServer server(seen, WsEndpoint{});
  RawClient answering(server.port()), silent(server.port());
  ASSERT_TRUE(server.open(answering));
  ASSERT_TRUE(server.open(silent));
  EXPECT_EQ(server.server().openWebSockets(), 2u);

  server.server().closeWebSockets(1001, "server shutting down");
  const std::string expected = std::string("\x03\xe9", 2) + "server shutting down";
  for (RawClient* c : {&answering, &silent}) {
    RawClient::Frame f = c->readFrame();
    EXPECT_EQ(f.opcode, 8);
    EXPECT_EQ(f.payload, expected);
  }
  RawClient late(server.port());
  ASSERT_TRUE(server.open(late));
  RawClient::Frame f = late.readFrame();
  EXPECT_EQ(f.opcode, 8);
  EXPECT_EQ(f.payload, expected);

  answering.sendClose(1001);
  EXPECT_TRUE(seen.waitFor([&] { return !seen.closes.empty(); }));
  for (int i = 0; i < 500 && server.server().openWebSockets() != 2u; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(server.server().openWebSockets(), 2u);
}

TEST(WsOwnServerTest, PeerCloseWhileOurWritesAreStuck) {
  Seen seen;
  WsEndpoint ws;
  ws.maxQueuedBytes = 256u << 20;
  ws.onText = [&seen](WsConnectionPtr, std::string text, std::function<void()> next) {
    {
      std::lock_guard lock(seen.mu);
      seen.texts.push_back(text);
      seen.heldNext = std::move(next);
    }
    seen.notify();
  };
  WsOwnServer server(seen, std::move(ws));
  RawClient c(server.port());
  auto conn = server.open(c);
  ASSERT_TRUE(conn);
  // The client reads nothing, so the echo of its close frame cannot leave. A text behind its close
  // frame must not be handed on, and when the client then resets the connection, the report still
  // carries the code of its close frame.
  c.send(RawClient::frame(1, "first") + RawClient::frame(8, std::string("\x03\xE9", 2)) +
         RawClient::frame(1, "behind the close"));
  ASSERT_TRUE(seen.waitFor([&] { return static_cast<bool>(seen.heldNext); }));
  auto payload = std::make_shared<const std::string>(64 * 1024, 'x');
  for (int i = 0; i < 512; ++i) ASSERT_TRUE(conn->sendText(payload));
  std::function<void()> next;
  {
    std::lock_guard lock(seen.mu);
    next = std::exchange(seen.heldNext, nullptr);
  }
  next();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  c.close();  // unread data: the kernel sends a reset
  ASSERT_TRUE(seen.waitFor([&] { return !seen.closes.empty(); }));
  std::lock_guard lock(seen.mu);
  EXPECT_EQ(seen.texts, std::vector<std::string>{"first"});
  EXPECT_EQ(seen.closes[0].info.code, 1001);
}

TEST(WsOwnServerTest, LongCloseReasonIsCutBetweenCharacters) {
  Seen seen;
  WsEndpoint ws;
  ws.onText = [](WsConnectionPtr conn, std::string text, std::function<void()> next) {
    (void)conn->sendClose(4000, text);
    next();
  };
  WsOwnServer server(seen, std::move(ws));
  RawClient c(server.port());
  ASSERT_TRUE(server.open(c));
  // 125 bytes of payload leave room for 123 bytes of reason; the two-byte letter at 123..124 must go
  // whole, or the peer sees a reason that is not UTF-8.
  const std::string kept(122, 'a');
  c.sendFrame(1, kept + "\xC3\xA9" + "tail");
  auto close = c.readFrame();
  EXPECT_EQ(close.opcode, 8);
  EXPECT_EQ(close.payload, std::string("\x0F\xA0", 2) + kept);
}

TEST(WsOwnServerTest, PeerThatSendsEmptyPingsAndDoesNotReadIsDropped) {
  Seen seen;
  WsEndpoint ws;
  ws.maxQueuedBytes = 64u << 10;
  WsOwnServer server(seen, std::move(ws));
  RawClient c(server.port(), 4096);
  auto conn = server.open(c);
  ASSERT_TRUE(conn);
  // Each empty ping queues a pong without payload; unread, they must still reach the bound instead of
  // growing the queue without end. The server's socket buffer takes about two million of them first.
  std::string burst;
  for (int i = 0; i < 65536; ++i) burst += RawClient::frame(9, "");
  bool dropped = false;
  for (int i = 0; i < 64 && !dropped; ++i) {
    c.send(burst);
    std::lock_guard lock(seen.mu);
    dropped = !seen.closes.empty();
  }
  ASSERT_TRUE(seen.waitFor([&] { return !seen.closes.empty(); }));
  std::lock_guard lock(seen.mu);
  EXPECT_EQ(seen.closes[0].info.error, "websocket: write queue full");
}

TEST(WsOwnServerTest, PeerFloodingControlFramesDoesNotStallOthers) {
  Seen seen;
  WsEndpoint ws;
  ws.onText = [](WsConnectionPtr conn, std::string text, std::function<void()> next) {
    (void)conn->sendText(text);
    next();
  };
  WsOwnServer server(seen, std::move(ws));  // one I/O thread: both connections share it
  RawClient flooder(server.port());
  ASSERT_TRUE(server.open(flooder));
  std::string burst;
  for (int i = 0; i < 16384; ++i) burst += RawClient::frame(10, "");
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    while (!stop) flooder.send(burst);
  });
  // Unsolicited pongs need no answer and never pause the reader; the other connection must still be
  // served while they keep coming.
  RawClient other(server.port());
  const bool upgraded = other.upgrade("/ws");
  if (upgraded) other.sendFrame(1, "still here");
  const auto echo = upgraded ? other.readFrame() : RawClient::Frame{};
  stop = true;
  flood.join();
  EXPECT_TRUE(upgraded);
  EXPECT_EQ(echo.payload, "still here");
}

// The close frame a client reads next, as its code; -1 when something else (or nothing) comes first.
int closeCodeRead(RawClient& c) {
  for (;;) {
    auto f = c.readFrame();
    if (f.opcode == 10) continue;  // a pong that was still on its way
    if (f.opcode != 8 || f.payload.size() < 2) return -1;
    return (static_cast<unsigned char>(f.payload[0]) << 8) | static_cast<unsigned char>(f.payload[1]);
  }
}

// Sends a ping behind what was sent and waits for its pong: the server has read everything before it.
bool readUpTo(RawClient& c) {
  c.sendFrame(9, "sync");
  auto pong = c.readFrame();
  return pong.opcode == 10 && pong.payload == "sync";
}

// An unfinished message must be complete within the endpoint's time, counted from its first frame:
// each message gets its own time, and the one that runs over is closed with 1008.
TEST(WsOwnServerTest, UnfinishedMessagesMustCompleteInTime) {
  Seen seen;
  WsEndpoint ws;
  ws.messageTimeout = std::chrono::seconds(2);
  ws.onText = [](WsConnectionPtr conn, std::string text, std::function<void()> next) {
    (void)conn->sendText(text);
    next();
  };
  WsOwnServer server(seen, std::move(ws));
  RawClient fragment(server.port()), partial(server.port()), steady(server.port());
  auto fragmentConn = server.open(fragment);
  auto partialConn = server.open(partial);
  ASSERT_TRUE(fragmentConn && partialConn && server.open(steady));
  fragment.send(RawClient::frame(1, "first of several", false));
  partial.send(RawClient::header(1, 100) + std::string(40, 'p'));
  // Two messages in a row, each taking 1.2 s: together longer than the time of one.
  for (const char* last : {"one", "two"}) {
    steady.send(RawClient::frame(1, "message ", false));
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    steady.send(RawClient::frame(0, last));
    EXPECT_EQ(steady.readFrame().payload, std::string("message ") + last);
  }
  for (auto* c : {&fragment, &partial}) {
    EXPECT_EQ(closeCodeRead(*c), 1008);
    EXPECT_TRUE(c->closedByPeer());
  }
  ASSERT_TRUE(seen.waitFor([&] { return seen.closes.size() == 2; }));
  std::lock_guard lock(seen.mu);
  for (const auto& closed : seen.closes) {
    EXPECT_EQ(closed.info.code, kCloseAbnormal);
    EXPECT_EQ(closed.info.error, "websocket: message not completed in time");
  }
}

// The bytes that unfinished messages of all connections hold have one cap: the connection whose
// frame would pass it is closed with 1008, the others go on, and whatever way a message ends, its
// bytes are given back.
TEST(WsOwnServerTest, HeldBytesCapIsSharedAndGivenBackWhicheverWayAMessageEnds) {
  Seen seen;
  WsEndpoint ws;
  ws.maxHeldBytes = 100000;
  ws.messageTimeout = std::chrono::seconds(1);
  ws.onText = [](WsConnectionPtr conn, std::string text, std::function<void()> next) {
    (void)conn->sendText(std::to_string(text.size()));
    next();
  };
  WsOwnServer server(seen, std::move(ws));
  const std::string held(80000, 'h');

  auto closedReported = [&](const WsConnectionPtr& conn) {
    return seen.waitFor([&] {
      for (const auto& c : seen.closes) {
        if (c.id == conn->id()) return true;
      }
      return false;
    });
  };
  struct Way {
    const char* what;
    std::function<void(RawClient&, const WsConnectionPtr&)> end;
  };
  const Way ways[] = {
      {"the message completes",
       [](RawClient& c, const WsConnectionPtr&) {
         c.sendFrame(0, "!");
         EXPECT_EQ(c.readFrame().payload, "80001");
       }},
      {"the peer drops the connection",
       [&](RawClient& c, const WsConnectionPtr& conn) {
         c.close();
         EXPECT_TRUE(closedReported(conn));
       }},
      {"we send a close frame",
       [](RawClient& c, const WsConnectionPtr& conn) {
         ASSERT_TRUE(conn->sendClose(1000));
         EXPECT_EQ(closeCodeRead(c), 1000);
       }},
      {"the peer sends its close frame",
       [](RawClient& c, const WsConnectionPtr&) {
         c.sendClose(1001);
         EXPECT_EQ(closeCodeRead(c), 1001);
       }},
      {"the peer breaks the protocol",
       [](RawClient& c, const WsConnectionPtr&) {
         c.send(std::string("\x81\x02hi", 4));
         EXPECT_EQ(closeCodeRead(c), 1002);
       }},
      {"its time runs out", [](RawClient& c, const WsConnectionPtr&) { EXPECT_EQ(closeCodeRead(c), 1008); }},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.what);
    RawClient holder(server.port());
    auto conn = server.open(holder);
    ASSERT_TRUE(conn);
    holder.send(RawClient::frame(1, held, false));
    ASSERT_TRUE(readUpTo(holder));
    // 80,000 held: another 30,000 would pass the cap.
    RawClient over(server.port());
    ASSERT_TRUE(server.open(over));
    over.send(RawClient::frame(1, std::string(30000, 'o'), false));
    EXPECT_EQ(closeCodeRead(over), 1008);
    way.end(holder, conn);
    // Given back: the next connection may hold as much, and its message is handed on.
    RawClient next(server.port());
    ASSERT_TRUE(server.open(next));
    next.send(RawClient::frame(1, held, false));
    ASSERT_TRUE(readUpTo(next));
    next.sendFrame(0, "");
    EXPECT_EQ(next.readFrame().payload, "80000");
  }
}

// On an endpoint that ignores connections admitted without values, such a connection hands nothing on
// and keeps nothing, whatever it sends; it ends when the peer answers our close frame, or soon after
// it when the peer does not. A connection with values on the same endpoint is served as usual.
TEST(WsOwnServerTest, ConnectionWithoutValuesIsIgnoredAndDroppedSoonAfterOurClose) {
  Seen seen;
  WsEndpoint ws;
  ws.ignoreWithoutLocals = true;
  ws.ignoredCloseTimeout = std::chrono::seconds(1);
  ws.maxHeldBytes = 1000;
  ws.admit = [](const Request& req, Response&, std::map<std::string, std::string>& locals) {
    if (req.query == "known") locals["userId"] = "u1";
    return true;
  };
  ws.onText = [&seen](WsConnectionPtr conn, std::string text, std::function<void()> next) {
    {
      std::lock_guard lock(seen.mu);
      seen.texts.push_back(text);
    }
    (void)conn->sendText(text);
    next();
  };
  WsOwnServer server(seen, std::move(ws));
  // Over the message limit and the cap, fragmented, with control frames: all of it read and dropped.
  const std::string noise = RawClient::frame(1, "a command") + RawClient::frame(9, "ping") +
                            RawClient::frame(1, std::string(5000, 'f'), false) +
                            RawClient::header(0, 2u << 20, false) + std::string(2u << 20, 'x') +
                            RawClient::frame(0, "end");

  RawClient answering(server.port());
  auto answeringConn = server.open(answering);
  ASSERT_TRUE(answeringConn);
  ASSERT_TRUE(answering.send(noise));
  ASSERT_TRUE(answeringConn->sendClose(4001));
  EXPECT_EQ(closeCodeRead(answering), 4001);
  answering.sendClose(4001);
  EXPECT_TRUE(answering.closedByPeer());

  RawClient known(server.port());
  ASSERT_TRUE(server.open(known, "/ws?known"));
  known.sendFrame(1, "hello");
  EXPECT_EQ(known.readFrame().payload, "hello");

  RawClient flooding(server.port());
  auto floodingConn = server.open(flooding);
  ASSERT_TRUE(floodingConn);
  ASSERT_TRUE(floodingConn->sendClose(4001));
  EXPECT_EQ(closeCodeRead(flooding), 4001);
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    while (!stop && flooding.send(noise)) {
    }
  });
  // The waits below last 5 s, well past the 1 s of an ignored connection but far short of the 30 s
  // that other closing connections wait.
  const bool ended = seen.waitFor([&] { return seen.closes.size() == 2; });
  stop = true;
  flooding.close();  // a send still blocked in the kernel ends
  flood.join();
  ASSERT_TRUE(ended);
  std::lock_guard lock(seen.mu);
  EXPECT_EQ(seen.closes[0].id, answeringConn->id());
  EXPECT_EQ(seen.closes[0].info.code, 4001);
  EXPECT_EQ(seen.closes[1].id, floodingConn->id());
  EXPECT_EQ(seen.closes[1].info.error, "websocket: timed out closing the connection");
  EXPECT_EQ(seen.texts, std::vector<std::string>{"hello"});
}

TEST(ServerListen, ReportsWhyItCannotListen) {
  ServerOptions opts;
  opts.host = "127.0.0.1";
  opts.port = "0";
  std::promise<unsigned short> listening;
  opts.onListening = [&listening](unsigned short p) { listening.set_value(p); };
  Server first(opts);
  std::thread t([&first] { first.run(); });
  unsigned short port = listening.get_future().get();

  ServerOptions again;
  again.host = "127.0.0.1";
  again.port = std::to_string(port);
  Server second(again);
  std::string err = second.run();
  EXPECT_EQ(err, "listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: Address already in use");

  ServerOptions badPort;
  badPort.host = "127.0.0.1";
  badPort.port = "no-such-service";
  EXPECT_NE(Server(badPort).run(), "");

  first.stop();
  t.join();
}

// ---- Fan-out through WsSendBatch: each shard gets the batch's frames at its end and appends them ----

// A text frame's payload, or "close:" and the close frame's code.
std::string frameText(const RawClient::Frame& f) {
  if (f.opcode != 8) return f.payload;
  const int code = f.payload.size() >= 2
                       ? (static_cast<unsigned char>(f.payload[0]) << 8) | static_cast<unsigned char>(f.payload[1])
                       : 0;
  return "close:" + std::to_string(code);
}

// Connections on three shards, frames to all (in odd rounds through the connections' routes) and to
// some, a close in the middle of a batch and direct sends right after each batch: every connection
// reads its frames in the order they were sent, and a send after a close fails at once, inside the
// batch too, by route as well.
TEST(WsFanOutTest, EachConnectionGetsItsFramesInSendOrderAcrossShards) {
  Seen seen;
  WsOwnServer server(seen, WsEndpoint{}, 3);
  constexpr int kConns = 6;
  std::vector<std::unique_ptr<RawClient>> clients;
  std::vector<WsConnectionPtr> conns;
  for (int i = 0; i < kConns; ++i) {
    clients.push_back(std::make_unique<RawClient>(server.port()));
    conns.push_back(server.open(*clients.back()));
    ASSERT_TRUE(conns.back());
  }
  std::vector<std::vector<std::string>> expected(kConns);
  constexpr int kRounds = 30;
  for (int round = 0; round < kRounds; ++round) {
    const std::string r = std::to_string(round);
    {
      WsSendBatch batch;
      auto all = std::make_shared<const std::string>("all" + r);
      auto odd = std::make_shared<const std::string>("odd" + r);
      const int open = round > kRounds / 2 ? kConns - 1 : kConns;  // the last one is closed half-way
      for (int i = 0; i < open; ++i) {
        if (round % 2 == 1) {
          ASSERT_TRUE(WsSendBatch::add(conns[i]->route(), all));
        } else {
          ASSERT_TRUE(conns[i]->sendText(all));
        }
      }
      for (int i = 1; i < open; i += 2) ASSERT_TRUE(conns[i]->sendText(odd));
      ASSERT_TRUE(conns[2]->sendText("own" + r));
      for (int i = 0; i < open; ++i) {
        expected[i].push_back("all" + r);
        if (i % 2 == 1) expected[i].push_back("odd" + r);
        if (i == 2) expected[i].push_back("own" + r);
      }
      if (round == kRounds / 2) {
        ASSERT_TRUE(conns[5]->sendClose(4002));
        expected[5].push_back("close:4002");
        auto late = conns[5]->sendText(all);
        ASSERT_FALSE(late);
        EXPECT_EQ(late.error().message, "websocket: close sent");
        EXPECT_FALSE(WsSendBatch::add(conns[5]->route(), all));
      }
    }
    // Sent at once after the batch: it must not overtake the batch's frames on their way to the shard.
    // Outside a batch a route takes nothing.
    EXPECT_FALSE(WsSendBatch::add(conns[0]->route(), std::make_shared<const std::string>("unbatched")));
    for (int i = 0; i < kConns; ++i) {
      auto sent = conns[i]->sendText("direct" + r);
      if (i == 5 && round >= kRounds / 2) {
        EXPECT_FALSE(sent);
      } else {
        EXPECT_TRUE(sent);
        expected[i].push_back("direct" + r);
      }
    }
  }
  for (int i = 0; i < kConns; ++i) {
    std::vector<std::string> got;
    while (got.size() < expected[i].size()) {
      auto f = clients[i]->readFrame();
      if (f.opcode < 0) break;
      got.push_back(frameText(f));
    }
    EXPECT_EQ(got, expected[i]) << "connection " << i;
  }
}

// A connection whose peer goes and whose session is released while a batch still names it (by a send
// or by its route): the shard skips it (the batch holds no reference, and a freed session is never
// touched), the others get the frame, and the shard goes on serving. The route of an ended connection
// takes no more frames.
TEST(WsFanOutTest, AConnectionThatEndedBeforeItsBatchArrivesIsSkipped) {
  for (const bool byRoute : {false, true}) {
    SCOPED_TRACE(byRoute ? "by route" : "by sendText");
    Seen seen;
    WsOwnServer server(seen, WsEndpoint{});
    RawClient gone(server.port()), stays(server.port());
    auto goneConn = server.open(gone);
    auto staysConn = server.open(stays);
    ASSERT_TRUE(goneConn && staysConn);
    const std::uint64_t goneId = goneConn->id();
    {
      WsSendBatch batch;
      auto payload = std::make_shared<const std::string>("to both");
      if (byRoute) {
        ASSERT_TRUE(WsSendBatch::add(goneConn->route(), payload));
        ASSERT_TRUE(WsSendBatch::add(staysConn->route(), payload));
      } else {
        ASSERT_TRUE(goneConn->sendText(payload));
        ASSERT_TRUE(staysConn->sendText(payload));
      }
      gone.close();
      ASSERT_TRUE(seen.waitFor([&] {
        for (const auto& c : seen.closes) {
          if (c.id == goneId) return true;
        }
        return false;
      }));
      {
        std::lock_guard lock(seen.mu);
        std::erase_if(seen.opened, [&](const WsConnectionPtr& c) { return c->id() == goneId; });
      }
      EXPECT_FALSE(WsSendBatch::add(goneConn->route(), payload));
      std::weak_ptr<WsConnection> watch = goneConn;
      goneConn.reset();
      for (int i = 0; i < 200 && !watch.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      EXPECT_TRUE(watch.expired()) << "the shard kept the ended session";
    }
    EXPECT_EQ(stays.readFrame().payload, "to both");
    ASSERT_TRUE(staysConn->sendText("after"));
    EXPECT_EQ(stays.readFrame().payload, "after");
  }
}

// Frames of batches to a peer that does not read: the shard finds the queue over its bound and drops
// the connection as a direct send does, and later sends say why.
TEST(WsFanOutTest, BatchedFramesOverTheQueueBoundDropTheConnection) {
  Seen seen;
  WsEndpoint ws;
  ws.maxQueuedBytes = 64u << 10;
  WsOwnServer server(seen, std::move(ws));
  RawClient c(server.port(), 4096);
  auto conn = server.open(c);
  ASSERT_TRUE(conn);
  auto payload = std::make_shared<const std::string>(8 * 1024, 'x');
  std::string err;
  for (int i = 0; i < 20000 && err.empty(); ++i) {
    WsSendBatch batch;
    if (auto sent = conn->sendText(payload); !sent) err = sent.error().message;
  }
  EXPECT_EQ(err, "websocket: write queue full");
  ASSERT_TRUE(seen.waitFor([&] { return !seen.closes.empty(); }));
  std::lock_guard lock(seen.mu);
  EXPECT_EQ(seen.closes[0].info.error, "websocket: write queue full");
}

// The default thread counts follow the cores the process may use: pinned with taskset to two cores
// on a large machine, it must not start an I/O thread per core of the machine. The mask is changed on
// a thread of its own, which leaves the test runner's threads as they were.
TEST(UsableCoresTest, FollowsTheAffinityMaskOfTheCaller) {
  std::thread([] {
    cpu_set_t original;
    CPU_ZERO(&original);
    ASSERT_EQ(::sched_getaffinity(0, sizeof original, &original), 0);
    EXPECT_EQ(detail::UsableCores(), static_cast<unsigned>(CPU_COUNT(&original)));

    std::vector<int> allowed;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &original)) allowed.push_back(cpu);
    }
    for (std::size_t keep : {std::size_t{1}, std::size_t{2}}) {
      if (keep > allowed.size()) continue;
      cpu_set_t pinned;
      CPU_ZERO(&pinned);
      for (std::size_t i = 0; i < keep; ++i) CPU_SET(allowed[i], &pinned);
      ASSERT_EQ(::sched_setaffinity(0, sizeof pinned, &pinned), 0);
      EXPECT_EQ(detail::UsableCores(), keep);
    }
  }).join();
}

}  // namespace
}  // namespace platform::http
