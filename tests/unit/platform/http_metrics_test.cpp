// Request counts over real sockets: each answer is counted under the pattern of the route that took it
// (never the path sent), under "static" or "unmatched" otherwise, with the status actually sent,
// deferred and failed answers included.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <stdexcept>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "base/metrics.hpp"
#include "platform/http.hpp"

namespace platform::http {
namespace {

namespace net = boost::asio;
namespace bhttp = boost::beast::http;

// One request on a connection of its own; the status of the answer.
int request(unsigned short port, const std::string& method, const std::string& target) {
  net::io_context io;
  net::ip::tcp::socket socket(io);
  socket.connect({net::ip::make_address("127.0.0.1"), port});
  bhttp::request<bhttp::empty_body> req;
  // Setting the method as text lets an unknown verb such as "BREW" go out as written, which
  // Beast's verb enum has no value for.
  req.method_string(method);
  req.target(target);
  req.version(11);
  req.set(bhttp::field::host, "x");
  bhttp::write(socket, req);
  boost::beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  // An answer to HEAD may announce a Content-Length but has no body. Without the skip, the read
  // would wait for bytes that never come.
  parser.skip(method == "HEAD");
  bhttp::read(socket, buffer, parser);
  return static_cast<int>(parser.get().result_int());
}

// The sample lines of an exposition by their text before the value.
std::map<std::string, std::string> samples(const std::string& text) {
  std::map<std::string, std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto end = text.find('\n', at);
    const std::string line = text.substr(at, end - at);
    // On a last line without a newline, `end` is npos: substr above then takes the rest of the
    // text, and `at` moves to the end, which finishes the loop.
    at = end == std::string::npos ? text.size() : end + 1;
    if (line.empty() || line[0] == '#') continue;
    // The value follows the last space, so spaces inside label values stay in the key:
    // `x{route="/a"} 2` gives the key `x{route="/a"}` and the value "2".
    const auto space = line.rfind(' ');
    // emplace refuses a key it already holds, so a series written twice fails the test instead of
    // replacing its first value.
    EXPECT_TRUE(out.emplace(line.substr(0, space), line.substr(space + 1)).second) << "twice: " << line;
  }
  return out;
}

TEST(HttpMetrics, AnswersCountUnderTheirRoutePatternWithTheStatusSent) {
  // The process id keeps test processes that run at the same time out of each other's folder.
  const auto folder = std::filesystem::temp_directory_path() / ("http_metrics_" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  // The temporary stream closes at the end of this statement, so the content is in the file before
  // any request asks for it.
  std::ofstream(folder / "hello.txt") << "hello";

  ServerOptions opts;
  opts.host = "127.0.0.1";
  // Port "0" lets the system pick a free port; onListening reports which one.
  opts.port = "0";
  opts.ioThreads = 1;
  opts.workerThreads = 2;
  std::promise<unsigned short> listening;
  opts.onListening = [&listening](unsigned short p) { listening.set_value(p); };
  Server server(opts);
  auto root = server.router().root();
  root.get("/items/:id", [](Request&, Response& res) { res.text(200, "item"); });
  root.post("/items/:id", [](Request&, Response& res) { res.text(201, "made"); });
  root.get("/later", [](Request&, Response& res) {
    // The responder is called on a thread of its own after the handler may have returned, so the
    // 202 that is counted can come only from the deferred answer, not from `res`.
    std::thread([responder = res.defer()] {
      Response answer;
      answer.text(202, "later");
      responder(std::move(answer));
    }).detach();
  });
  root.get("/boom", [](Request&, Response&) { throw std::runtime_error("handler failed"); });
  // The folder covers the whole path space, yet only "/hello.txt" exists in it. "/nothing" finds
  // no file and has to count as "unmatched", not "static".
  server.router().staticFiles("/", folder.string());
  WsEndpoint ws;
  ws.path = "/ws";
  server.setWebSocket(std::move(ws));
  std::thread serving([&] { EXPECT_EQ(server.run(), ""); });
  auto port = listening.get_future();
  ASSERT_EQ(port.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const unsigned short p = port.get();

  // "/ITEMS/two/" differs from the pattern in case and by its trailing slash, and still belongs to
  // the series of "/items/:id".
  struct Case {
    const char* method;
    const char* target;
    int status;
  } cases[] = {
      {"GET", "/items/1", 200},    {"GET", "/ITEMS/two/", 200}, {"HEAD", "/items/3", 200},
      {"POST", "/items/1", 201},   {"GET", "/later", 202},      {"GET", "/boom", 500},
      {"GET", "/hello.txt", 200},  {"GET", "/nothing", 404},    {"DELETE", "/items/1", 405},
      {"GET", "/ws", 426},         {"BREW", "/pot", 404},
  };
  for (const auto& c : cases) EXPECT_EQ(request(p, c.method, c.target), c.status) << c.method << " " << c.target;

  base::metrics::Writer out;
  server.writeMetrics(out);
  const auto got = samples(out.text());
  // The duration count of "/items/:id" is 4: two GETs, one HEAD and one POST. "unmatched" has 3:
  // the 404 for GET, the 405 for DELETE and the 404 for BREW, whose method is reported as "other".
  const std::map<std::string, std::string> want = {
      {R"(opsdesk_http_requests_total{method="GET",route="/items/:id",status="200"})", "2"},
      {R"(opsdesk_http_requests_total{method="HEAD",route="/items/:id",status="200"})", "1"},
      {R"(opsdesk_http_requests_total{method="POST",route="/items/:id",status="201"})", "1"},
      {R"(opsdesk_http_requests_total{method="GET",route="/later",status="202"})", "1"},
      {R"(opsdesk_http_requests_total{method="GET",route="/boom",status="500"})", "1"},
      {R"(opsdesk_http_requests_total{method="GET",route="static",status="200"})", "1"},
      {R"(opsdesk_http_requests_total{method="GET",route="unmatched",status="404"})", "1"},
      {R"(opsdesk_http_requests_total{method="DELETE",route="unmatched",status="405"})", "1"},
      {R"(opsdesk_http_requests_total{method="GET",route="/ws",status="426"})", "1"},
      {R"(opsdesk_http_requests_total{method="other",route="unmatched",status="404"})", "1"},
      // GET and POST of one pattern share one duration series.
      {R"(opsdesk_http_request_duration_seconds_count{route="/items/:id"})", "4"},
      {R"(opsdesk_http_request_duration_seconds_bucket{route="/items/:id",le="+Inf"})", "4"},
      {R"(opsdesk_http_request_duration_seconds_count{route="unmatched"})", "3"},
  };
  for (const auto& [key, value] : want) {
    auto it = got.find(key);
    ASSERT_NE(it, got.end()) << key << "\n" << out.text();
    EXPECT_EQ(it->second, value) << key;
  }
  // The loop above only finds missing or wrong series. Counting them also catches unexpected ones:
  // 11 requests make 10 series, because the two GETs of "/items/:id" share one.
  std::size_t requestSeries = 0;
  for (const auto& [key, value] : got) {
    if (key.starts_with("opsdesk_http_requests_total")) ++requestSeries;
    EXPECT_EQ(key.find("/items/1"), std::string::npos) << key;
  }
  EXPECT_EQ(requestSeries, 10u) << out.text();

  // run() returns only after stop(), so the join must come second; the folder goes last, when
  // nothing serves from it.
  server.stop();
  serving.join();
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace platform::http
