// Deferred answers over real sockets: a handler that takes a responder returns at once, so its request
// holds no worker while the answer is prepared elsewhere, and the answer goes out whenever and from
// whichever thread the responder is called.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "platform/http.hpp"

namespace platform::http {
namespace {

namespace net = boost::asio;
namespace bhttp = boost::beast::http;
using RawResponse = bhttp::response<bhttp::string_body>;

// One keep-alive client connection with blocking reads and writes.
class Client {
 public:
  explicit Client(unsigned short port) : socket_(io_) {
    socket_.connect({net::ip::make_address("127.0.0.1"), port});
  }
  void send(const std::string& method, const std::string& target) {
    bhttp::request<bhttp::empty_body> req{method == "HEAD" ? bhttp::verb::head : bhttp::verb::get, target, 11};
    req.set(bhttp::field::host, "x");
    bhttp::write(socket_, req);
  }
  RawResponse read(bool head = false) {
    bhttp::response_parser<bhttp::string_body> parser;
    parser.skip(head);
    bhttp::read(socket_, buffer_, parser);
    return parser.release();
  }

 private:
  net::io_context io_;
  net::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

// A server with one worker. "/later" hands its responder to the test; "/now" answers at once.
class DeferredTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions opts;
    opts.host = "127.0.0.1";
    opts.port = "0";
    opts.ioThreads = 1;
    opts.workerThreads = 1;
    std::promise<unsigned short> listening;
    opts.onListening = [&listening](unsigned short p) { listening.set_value(p); };
    server_ = std::make_unique<Server>(opts);
    auto root = server_->router().root();
    root.get("/later", [this](Request&, Response& res) {
      res.text(200, "never sent: the handler deferred");
      std::lock_guard lock(mutex_);
      responders_.push_back(res.defer());
      changed_.notify_all();
    });
    root.get("/now", [](Request&, Response& res) { res.text(200, "now"); });
    thread_ = std::thread([this] { EXPECT_EQ(server_->run(), ""); });
    auto future = listening.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    port_ = future.get();
  }
  void TearDown() override {
    responders_.clear();
    server_->stop();
    thread_.join();
    server_.reset();
  }

  // Waits until `n` handlers have deferred and returns the newest responder.
  Responder deferred(std::size_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return responders_.size() >= n; });
    return responders_.back();
  }
  void drop() {
    std::lock_guard lock(mutex_);
    responders_.clear();
  }

  std::unique_ptr<Server> server_;
  std::thread thread_;
  unsigned short port_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Responder> responders_;  // guarded by mutex_
};

TEST_F(DeferredTest, AWaitingAnswerHoldsNoWorkerAndGoesOutFromAnyThread) {
  Client waiting(port_);
  waiting.send("GET", "/later");
  Responder respond = deferred(1);

  // The only worker is free: other requests are answered while the first one waits.
  Client other(port_);
  for (int i = 0; i < 3; ++i) {
    other.send("GET", "/now");
    EXPECT_EQ(other.read().body(), "now");
  }

  auto held = std::make_shared<int>(1);
  auto bytes = std::make_shared<const std::string>("shared bytes");
  std::weak_ptr<int> watchHeld = held;
  std::weak_ptr<const std::string> watchBytes = bytes;
  std::thread([respond, held = std::move(held), bytes = std::move(bytes)]() mutable {
    Response res;
    res.status = 201;
    res.setHeader("Content-Type", "image/png");
    res.sharedBody = std::move(bytes);
    res.keepUntilSent = std::move(held);
    respond(std::move(res));
    respond(Response{});  // a second call sends nothing
  }).join();
  RawResponse answer = waiting.read();
  EXPECT_EQ(answer.result_int(), 201);
  EXPECT_EQ(answer.body(), "shared bytes");
  EXPECT_EQ(answer["Content-Type"], "image/png");
  EXPECT_EQ(answer["Access-Control-Allow-Origin"], "*");

  // The connection goes on with the next request; by then the first answer's hold is gone.
  waiting.send("HEAD", "/later");
  Responder head = deferred(2);
  EXPECT_TRUE(watchHeld.expired());
  EXPECT_TRUE(watchBytes.expired());
  Response res;
  res.text(200, "body of five");
  head(std::move(res));
  RawResponse headAnswer = waiting.read(/*head=*/true);
  EXPECT_EQ(headAnswer.result_int(), 200);
  EXPECT_EQ(headAnswer[bhttp::field::content_length], "12");
  EXPECT_TRUE(headAnswer.body().empty());
}

TEST_F(DeferredTest, AResponderDroppedWithoutAnAnswerAnswers500) {
  Client c(port_);
  c.send("GET", "/later");
  { Responder respond = deferred(1); }
  drop();
  RawResponse answer = c.read();
  EXPECT_EQ(answer.result_int(), 500);
  EXPECT_EQ(answer.body(), "Internal Server Error");
}

}  // namespace
}  // namespace platform::http
