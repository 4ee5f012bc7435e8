// The listening HTTP server: accept loop, one session per connection, CORS, the request log, the
// worker pool that runs handlers, and the hand-over of upgrade requests to the WebSocket session.
#include <sched.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>
#include <type_traits>
#include <variant>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <fmt/format.h>

#include "base/log.hpp"
#include "platform/connection_slots.hpp"
#include "platform/fiber.hpp"
#include "platform/http.hpp"
#include "platform/http_metrics.hpp"
#include "platform/http_request.hpp"
#include "platform/ws_engine.hpp"

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace platform::http::detail {
// The cores this thread may run on (its affinity mask, as taskset or a container's cpuset sets it), at
// least 1; the cores the machine reports when the mask cannot be read.
unsigned UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}
}  // namespace platform::http::detail

namespace platform::http {

namespace {

using StringResponse = bhttp::response<bhttp::string_body>;
using FileResponse = bhttp::response<bhttp::file_body>;
using EmptyResponse = bhttp::response<bhttp::empty_body>;
using SharedResponse = bhttp::response<bhttp::span_body<const char>>;  // Response::sharedBody
using Outgoing = std::variant<StringResponse, FileResponse, EmptyResponse, SharedResponse>;

constexpr std::string_view kAllowedMethods = "GET,POST,HEAD,PUT,DELETE,PATCH";
constexpr auto kLingerTime = std::chrono::seconds(2);
// Descriptors kept free for everything but client connections (database, files, child processes).
constexpr std::size_t kReservedDescriptors = 256;
// How long accepting pauses after a failure (EMFILE would otherwise fail again at once, in a loop).
constexpr auto kAcceptBackoff = std::chrono::milliseconds(50);
constexpr auto kLogInterval = std::chrono::seconds(1);
constexpr std::size_t kBodyReadSize = 64 * 1024;  // what one read of a body may add to the buffer
// Answers with at most this many body bytes are serialized and sent by the thread that made them.
constexpr std::uint64_t kDirectWriteBytes = 64 * 1024;

// Go-style duration text ("512ns", "12.5µs", "1.234567ms", "2.5s") for the request log.
std::string formatLatency(std::chrono::nanoseconds d) {
  auto n = d.count();
  if (n < 1000) return fmt::format("{}ns", n);
  auto trimmed = [](std::string s) {
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
    return s;
  };
  if (n < 1000000) return trimmed(fmt::format("{:.3f}", n / 1e3)) + "µs";
  if (n < 1000000000) return trimmed(fmt::format("{:.6f}", n / 1e6)) + "ms";
  return trimmed(fmt::format("{:.9f}", n / 1e9)) + "s";
}

void writeRequestLog(int status, std::chrono::nanoseconds latency, std::string_view method, std::string_view path) {
  // The empty field is the request id, which nothing sets. One fwrite keeps the line whole.
  std::string line = fmt::format("{}  {} - {} {} {}\u200b\n", ::getpid(), status, formatLatency(latency), method, path);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void addCors(Response& res) {
  res.appendVary("Origin");
  res.setHeader("Access-Control-Allow-Origin", "*");
}

std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }
beast::string_view bsv(std::string_view s) { return {s.data(), s.size()}; }

bool safeHeaderText(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool bodyForbidden(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

template <class Message>
void copyHeaders(const Response& res, Message& msg) {
  for (const auto& [name, value] : res.headers) {
    // Framing headers are ours; a header that would break the framing (CR/LF) is dropped.
    if (iequals(name, "Content-Length") || iequals(name, "Transfer-Encoding") || iequals(name, "Connection")) {
      continue;
    }
    if (name.empty() || !safeHeaderText(name) || !safeHeaderText(value)) continue;
    msg.insert(bsv(name), bsv(value));
  }
}

template <class Message>
void setStatus(Message& msg, int status) {
  msg.result(static_cast<unsigned>(status));
  auto reason = ReasonPhrase(status);
  if (!reason.empty()) msg.reason(bsv(reason));
}

// Turns a platform response into the message to write. Opens the file of a static answer here, on the
// worker, so that no file system call but the reads while writing happens on an I/O thread.
Outgoing toOutgoing(Response& res, const Request& req, unsigned version, bool keepAlive) {
  if (res.status < 100 || res.status > 999) {
    res = Response{};
    res.sendStatus(500);
    addCors(res);
  }
  const bool head = req.method == "HEAD";
  const bool noBody = bodyForbidden(res.status);
  std::optional<std::uint64_t> length;
  std::optional<bhttp::file_body::value_type> file;
  if (res.filePath && !noBody) {
    file.emplace();
    beast::error_code ec;
    file->open(res.filePath->c_str(), beast::file_mode::scan, ec);
    if (ec) {
      file.reset();
      res.filePath.reset();
      res.headers.clear();
      res.text(404, "Cannot " + req.method + " " + std::string(req.rawPath()));
      addCors(res);
    } else {
      length = file->size();
    }
  }
  const bool shared = !file && res.sharedBody != nullptr;
  if (!file && !noBody) {
    const std::size_t size = shared ? res.sharedBody->size() : res.body.size();
    length = size;
    if (size > 0 && !res.header("Content-Type")) res.setHeader("Content-Type", "text/plain; charset=utf-8");
  }

  auto finish = [&](auto& msg) {
    setStatus(msg, res.status);
    copyHeaders(res, msg);
    msg.keep_alive(keepAlive);
  };
  if (head || noBody) {
    EmptyResponse msg{bhttp::status::ok, version};
    finish(msg);
    if (length) msg.content_length(*length);
    return msg;
  }
  if (file) {
    FileResponse msg{bhttp::status::ok, version};
    finish(msg);
    msg.body() = std::move(*file);
    msg.content_length(*length);
    return msg;
  }
  if (shared) {
    SharedResponse msg{bhttp::status::ok, version};
    finish(msg);
    msg.body() = {res.sharedBody->data(), res.sharedBody->size()};
    msg.content_length(*length);
    return msg;
  }
  StringResponse msg{bhttp::status::ok, version};
  finish(msg);
  msg.body() = std::move(res.body);
  msg.content_length(*length);
  return msg;
}

// True when `path` (decoded) is `base` or below it, ignoring case and one trailing "/".
bool pathUnder(std::string_view path, std::string_view base, bool exact) {
  if (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (base.size() > 1 && base.back() == '/') base.remove_suffix(1);
  if (iequals(path, base)) return true;
  if (exact || path.size() <= base.size()) return false;
  return iequals(path.substr(0, base.size()), base) && (base == "/" || path[base.size()] == '/');
}

// Opening more sockets than the soft file limit allows fails with EMFILE; most systems allow raising it
// to the hard limit, which thousands of connections need. Returns the soft limit in force afterwards.
std::size_t raiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  constexpr rlim_t kAtMost = 1u << 24;
  return static_cast<std::size_t>(lim.rlim_cur == RLIM_INFINITY ? kAtMost : std::min(lim.rlim_cur, kAtMost));
}

std::size_t defaultMaxConnections(std::size_t fileLimit) {
  if (fileLimit > 2 * kReservedDescriptors) return fileLimit - kReservedDescriptors;
  return std::max<std::size_t>(1, fileLimit / 2);
}

std::string splitPath(std::string_view target, std::string* query) {
  // An absolute-form target ("http://host/path") carries the path after the authority.
  if (target.starts_with("http://") || target.starts_with("https://")) {
    auto start = target.find_first_of("/?", target.find("://") + 3);
    target = start == std::string_view::npos ? std::string_view() : target.substr(start);
  }
  auto q = target.find('?');
  if (q != std::string_view::npos) {
    *query = std::string(target.substr(q + 1));
    target = target.substr(0, q);
  }
  return target.empty() ? std::string("/") : std::string(target);
}

}  // namespace

namespace detail {

void ConfigureRequestParser(RequestParser& parser, const ServerOptions& options) {
  parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(options.headerLimit, UINT32_MAX)));
  parser.body_limit(options.bodyLimit);
}

std::size_t ParseBody(RequestParser& parser, std::string_view buffered, beast::error_code& ec) {
  static constexpr std::size_t kShortestChunkedTail = 5;  // "0\r\n\r\n"
  parser.eager(true);
  ec = {};
  std::size_t used = 0;
  while (!parser.is_done()) {
    const std::string_view rest = buffered.substr(used);
    if (rest.empty() || (parser.chunked() && rest.size() < kShortestChunkedTail)) {
      ec = bhttp::error::need_more;
      break;
    }
    const std::size_t n = parser.put(net::buffer(rest.data(), rest.size()), ec);
    used += n;
    if (ec) break;
    if (n == 0) {
      ec = bhttp::error::need_more;
      break;
    }
  }
  return used;
}

std::size_t SendNow(int fd, std::string_view bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    return kSendFailed;
  }
  return sent;
}

Request ToRequest(RequestMessage& message, std::string remoteAddress) {
  Request req;
  req.method = std::string(sv(message.method_string()));
  req.target = std::string(sv(message.target()));
  req.path = PercentDecode(splitPath(req.target, &req.query));
  req.remoteAddress = std::move(remoteAddress);
  req.websocketUpgrade = beast::websocket::is_upgrade(message);
  req.headers.reserve(std::distance(message.begin(), message.end()));
  for (const auto& field : message) req.headers.emplace_back(sv(field.name_string()), sv(field.value()));
  req.body = std::move(message.body());
  message.body().clear();
  return req;
}

}  // namespace detail

struct Server::Impl {
  explicit Impl(ServerOptions o)
      : options(std::move(o)),
        ioThreads(options.ioThreads ? options.ioThreads : detail::UsableCores()),
        ioc(static_cast<int>(ioThreads)),
        pool(options.workerThreads ? options.workerThreads : std::max(8u, 4 * detail::UsableCores())) {}

  ~Impl() {
    pool.stop();
    pool.join();
    fibers.reset();  // lets the fibers that run finish
    if (wsEngine) wsEngine->stop();
  }

  void runOnPool(std::function<void()> job) {
    net::post(pool, [job = std::move(job)]() {
      try {
        job();
      } catch (...) {
        // A job that throws ends only itself.
      }
    });
  }

  const ServerOptions options;
  const unsigned ioThreads;
  Router router;
  // Orderly shutdown: once set, requests read from now on are not started and answers close their
  // connection.
  std::atomic<bool> draining{false};
  // Requests read and not yet answered (answer written or connection gone).
  std::atomic<std::size_t> activeRequests{0};
  std::mutex listenerMu;
  std::function<void()> closeListener;  // guarded by listenerMu: set while run() listens
  std::shared_ptr<const WsEndpoint> ws;
  // Answers that no route pattern took: what no route or file matched (and requests that could not be
  // read whole), CORS preflights, and WebSocket admission (set with the endpoint).
  detail::RouteStats unmatchedStats{"unmatched"};
  detail::RouteStats preflightStats{"preflight"};
  std::unique_ptr<detail::RouteStats> wsStats;
  std::unique_ptr<detail::WsEngine> wsEngine;  // its I/O threads own the upgraded connections
  std::shared_ptr<detail::ConnectionSlots> slots;  // set by run() before the first accept
  // Run RunOn::kFiber routes; set by run() before the first accept. A connection keeps to one of them.
  std::unique_ptr<fiber::EventThreads> fibers;
  std::atomic<unsigned> nextEventThread{0};
  // Declared before the pool: the pool is joined first, so no job posts to a destroyed io_context.
  net::io_context ioc;
  net::thread_pool pool;
};

namespace {

using Clock = std::chrono::steady_clock;

// One HTTP connection. Its reads run under the deadlines of ServerOptions, kept by the stream's timer
// (an expired deadline closes the socket, and the pending read fails with a timeout): the headers'
// deadline is absolute over every read of the header, the body's moves with the bytes that arrive.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket&& socket, Server::Impl& server, detail::ConnectionSlot slot)
      : stream_(std::move(socket)),
        executor_(stream_.get_executor()),
        server_(server),
        slot_(std::move(slot)),
        eventThread_(server.nextEventThread.fetch_add(1, std::memory_order_relaxed)) {
    beast::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) remote_ = ep.address().to_string();
  }

  ~HttpSession() { endRequest(); }

  void run() {
    net::dispatch(executor_, [self = shared_from_this(), deadline = Clock::now() + server_.options.headerTimeout] {
      self->readHeader(deadline);
    });
  }

 private:
  // What the answer being written keeps alive: Response::keepUntilSent and Response::sharedBody.
  struct Held {
    std::shared_ptr<const void> keep;
    std::shared_ptr<const std::string> body;
  };

  // After an answer: the next request's headers when it has begun (pipelined), else the idle wait.
  void doRead() {
    if (buffer_.size() > 0) return readHeader(Clock::now() + server_.options.headerTimeout);
    stream_.expires_after(server_.options.idleTimeout);
    stream_.async_read_some(buffer_.prepare(kIdleReadBytes), [self = shared_from_this()](beast::error_code ec,
                                                                                          std::size_t n) {
      if (ec) return self->closeNow();
      self->buffer_.commit(n);
      self->readHeader(Clock::now() + self->server_.options.headerTimeout);
    });
  }

  void readHeader(Clock::time_point deadline) {
    parser_.emplace();
    detail::ConfigureRequestParser(*parser_, server_.options);
    stream_.expires_at(deadline);
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             beast::bind_front_handler(&HttpSession::onReadHeader, shared_from_this()));
  }

  void onReadHeader(beast::error_code ec, std::size_t) {
    if (ec) return onReadError(ec);
    stream_.expires_never();
    if (parser_->is_done()) return onRead({}, 0);
    auto expect = parser_->get()[bhttp::field::expect];
    if (iequals(sv(expect), "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                       [self = shared_from_this()](beast::error_code ec, std::size_t) {
                         if (ec) return self->closeNow();
                         self->readBody();
                       });
      return;
    }
    readBody();
  }

  // The body is read by this loop rather than http::async_read, so that detail::ParseBody decides when
  // the parser sees the buffered bytes. Each read moves the deadline on by the time its bytes buy at the
  // minimum rate, but never further than the grace from now: a stalled or trickling body ends soon after
  // it falls behind the rate, while a body at any pace above it never does.
  void readBody() {
    bodyDeadline_ = Clock::now() + server_.options.bodyGrace;
    readBodyPiece();
  }

  void readBodyPiece() {
    const auto buffered = buffer_.data();  // a flat_buffer holds one contiguous piece
    beast::error_code ec;
    buffer_.consume(
        detail::ParseBody(*parser_, {static_cast<const char*>(buffered.data()), buffered.size()}, ec));
    if (ec != bhttp::error::need_more) return onRead(ec, 0);
    auto onSome = [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      self->buffer_.commit(n);
      // A body cut short by the peer gets no answer, as any unfinished request.
      if (ec == net::error::eof) return self->onReadError(bhttp::error::partial_message);
      if (ec) return self->onReadError(ec);
      self->creditBody(n);
      self->readBodyPiece();
    };
    stream_.expires_at(bodyDeadline_);
    stream_.async_read_some(buffer_.prepare(kBodyReadSize), std::move(onSome));
  }

  void creditBody(std::size_t bytes) {
    const auto rate = std::max<std::size_t>(1, server_.options.bodyMinRate);
    const auto bought = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(bytes) / static_cast<double>(rate)));
    bodyDeadline_ = std::min(bodyDeadline_ + bought, Clock::now() + server_.options.bodyGrace);
  }

  void onReadError(beast::error_code ec) {
    if (ec == bhttp::error::body_limit) return replyAndClose(413);
    if (ec == bhttp::error::header_limit) return replyAndClose(431);
    if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
        ec.category() != beast::error_code(bhttp::error::bad_method).category()) {
      return closeNow();
    }
    replyAndClose(400);
  }

  void onRead(beast::error_code ec, std::size_t) {
    if (ec) return onReadError(ec);
    // The server is shutting down: only requests already under way are answered.
    if (server_.draining.load(std::memory_order_acquire)) return closeNow();
    inRequest_ = true;
    server_.activeRequests.fetch_add(1, std::memory_order_acq_rel);
    started_ = std::chrono::steady_clock::now();
    request_ = parser_->release();
    parser_.reset();
    keepAlive_ = request_.keep_alive();

    Request req = detail::ToRequest(request_, remote_);

    if (req.method == "OPTIONS") {
      // The preflight answer goes out before any route, handler or the request log.
      Response res;
      res.status = 204;
      res.appendVary("Origin");
      res.appendVary("Access-Control-Request-Method");
      res.appendVary("Access-Control-Request-Headers");
      res.setHeader("Access-Control-Allow-Origin", "*");
      res.setHeader("Access-Control-Allow-Methods", kAllowedMethods);
      if (auto h = req.header("Access-Control-Request-Headers"); h && !h->empty()) {
        res.setHeader("Access-Control-Allow-Headers", *h);
      }
      server_.preflightStats.record(req.method, res.status, std::chrono::steady_clock::now() - started_);
      return write(toOutgoing(res, req, request_.version(), keepAliveNow()));
    }

    // Routes that only compute and use the database run on a fiber: no hand-off to a worker, and no
    // sleeping thread while a statement is under way.
    const bool onFiber = server_.fibers && server_.router.runsOnFiber(req);
    auto job = [self = shared_from_this(), req = std::move(req)]() mutable { self->process(std::move(req)); };
    if (onFiber) return server_.fibers->spawn(eventThread_, std::move(job));
    server_.runOnPool(std::move(job));
  }

  // Runs on the worker pool, or on a fiber for RunOn::kFiber routes: routes, static files, then
  // WebSocket admission.
  void process(Request req) {
    Response res;
    // A deferred answer needs only the method and target of the request, not the whole of it.
    Request target;
    target.method = req.method;
    target.target = req.target;
    res.completion = [self = shared_from_this(), target = std::move(target)](Response answer) {
      self->answer(target, std::move(answer));
    };
    bool upgrade = false;
    std::map<std::string, std::string> locals;
    route_ = nullptr;
    try {
      const auto& router = server_.router;
      const auto& ws = server_.ws;
      if (router.dispatchMatched(req, res, &route_)) {
        // answered by a route or a file, or to be answered by the responder the handler took
      } else if (ws && pathUnder(req.path, ws->path, false)) {
        route_ = server_.wsStats.get();
        bool admitted = ws->admit ? ws->admit(req, res, locals) : true;
        if (!admitted) {
          // res holds the refusal
        } else if (!req.websocketUpgrade) {
          res.sendStatus(426);
        } else if (!pathUnder(req.path, ws->path, true)) {
          router.answerUnmatched(req, res);
        } else {
          upgrade = true;
        }
      } else {
        router.answerUnmatched(req, res);
      }
    } catch (...) {
      // A handler that deferred and then threw still answers through its responder (500 at the latest
      // when the responder is dropped).
      if (res.deferred()) return;
      res = Response{};
      res.sendStatus(500);
      upgrade = false;
    }
    // The responder may already have sent the answer on another thread; nothing of it is touched here.
    if (res.deferred()) return;

    if (upgrade) {
      const auto took = std::chrono::steady_clock::now() - started_;
      if (route_) route_->record(req.method, 101, took);
      if (server_.options.requestLog) writeRequestLog(101, took, req.method, req.rawPath());
      net::post(executor_, [self = shared_from_this(), locals = std::move(locals)]() mutable { self->handOver(std::move(locals)); });
      return;
    }
    answer(req, std::move(res));
  }

  // Logs and writes the answer to `req`. Runs on a worker, or on the thread of a deferred answer.
  // Nothing else touches the session meanwhile: no read is started while a request is in hand. So a
  // small answer is sent from this thread with one non-blocking send, and the next read is started
  // from here too; the I/O threads see the connection again only when the peer sends. Only what the
  // socket did not take at once, and answers from files or bigger than kDirectWriteBytes, go through
  // the session's strand.
  void answer(const Request& req, Response res) {
    const auto took = std::chrono::steady_clock::now() - started_;
    if (server_.options.requestLog) writeRequestLog(res.status, took, req.method, req.rawPath());
    addCors(res);
    // The shared body is kept with the message that points into it.
    Held held{std::move(res.keepUntilSent), res.sharedBody};
    std::optional<Outgoing> out;
    try {
      out.emplace(toOutgoing(res, req, request_.version(), keepAliveNow()));
    } catch (...) {
      Response failed;
      failed.sendStatus(500);
      addCors(failed);
      out.emplace(toOutgoing(failed, req, request_.version(), false));
    }
    // The status as sent: a file that could not be opened has become a 404 by now.
    const int sent = std::visit([](const auto& msg) { return static_cast<int>(msg.result_int()); }, *out);
    (route_ ? *route_ : server_.unmatchedStats).record(req.method, sent, took);
    std::string bytes;
    if (serializeSmall(*out, bytes)) return sendDirect(std::move(bytes), keepAliveOf(*out), std::move(held));
    net::post(executor_, [self = shared_from_this(), out = std::move(*out), held = std::move(held)]() mutable {
      self->held_ = std::move(held);
      self->write(std::move(out));
    });
  }

  static bool keepAliveOf(const Outgoing& out) {
    return std::visit([](const auto& msg) { return msg.keep_alive(); }, out);
  }

  // Writes `bytes` (a whole serialized answer) with one non-blocking send and goes on as onWrite does;
  // what the socket did not take is written from the strand.
  void sendDirect(std::string bytes, bool keepAlive, Held held) {
    const std::size_t sent = detail::SendNow(stream_.socket().native_handle(), bytes);
    if (sent == detail::kSendFailed) {
      return net::post(executor_, [self = shared_from_this()] {
        self->endRequest();
        self->closeNow();
      });
    }
    if (sent < bytes.size()) {
      bytes.erase(0, sent);
      return net::post(executor_, [self = shared_from_this(), bytes = std::move(bytes), keepAlive,
                                   held = std::move(held)]() mutable {
        self->held_ = std::move(held);
        self->rest_ = std::move(bytes);
        self->stream_.expires_never();
        net::async_write(self->stream_, net::buffer(self->rest_),
                         [self, keepAlive](beast::error_code ec, std::size_t) {
                           self->rest_.clear();
                           self->afterAnswer(ec, keepAlive);
                         });
      });
    }
    held = Held{};
    endRequest();
    if (!keepAlive) return net::post(executor_, [self = shared_from_this()] { self->lingerClose(); });
    doRead();
  }

  // Serializes an answer held in memory of at most kDirectWriteBytes into `bytes`, as the writer on the
  // strand would send it; false (leaving the message for that writer) for a file or a bigger answer.
  static bool serializeSmall(Outgoing& out, std::string& bytes) {
    return std::visit(
        [&bytes](auto& msg) {
          using Msg = std::decay_t<decltype(msg)>;
          if constexpr (std::is_same_v<Msg, FileResponse>) {
            return false;
          } else {
            if (msg.payload_size().value_or(0) > kDirectWriteBytes) return false;
            return detail::SerializeMessage(msg, bytes);
          }
        },
        out);
  }

  void write(Outgoing&& out) {
    // Answers are written without a deadline; the read deadline must not cut them.
    stream_.expires_never();
    out_ = std::move(out);
    std::visit(
        [this](auto& msg) {
          bhttp::async_write(stream_, msg, beast::bind_front_handler(&HttpSession::onWrite, shared_from_this()));
        },
        *out_);
  }

  void onWrite(beast::error_code ec, std::size_t) {
    bool keepAlive = keepAliveOf(*out_);
    out_.reset();
    afterAnswer(ec, keepAlive);
  }

  // The answer has been written (or failed to be): the next request, a lingering close or none.
  void afterAnswer(beast::error_code ec, bool keepAlive) {
    held_ = Held{};
    endRequest();
    if (ec) return closeNow();
    if (!keepAlive) return lingerClose();
    doRead();
  }

  // Answers a request that could not be read whole (too big, malformed) and closes the connection.
  void replyAndClose(int status) {
    Request req;
    Response res;
    res.sendStatus(status);
    addCors(res);
    keepAlive_ = false;
    const bool headerDone = parser_ && parser_->is_header_done();
    unsigned version = headerDone ? parser_->get().version() : 11;
    // Such a request was never timed: it counts with no duration.
    server_.unmatchedStats.record(headerDone ? sv(parser_->get().method_string()) : std::string_view("other"), status,
                                  std::chrono::nanoseconds(0));
    parser_.reset();
    write(toOutgoing(res, req, version, false));
  }

  // Half-closes and discards what the peer still sends for a moment, so that an answer written before
  // unread input (a refused body) reaches the peer instead of being cut by a reset.
  void lingerClose() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return closeNow();
    stream_.expires_after(kLingerTime);
    drain();
  }

  void drain() {
    buffer_.clear();
    stream_.async_read_some(buffer_.prepare(16 * 1024), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->closeNow();
      self->drain();
    });
  }

  void closeNow() {
    beast::error_code ec;
    stream_.socket().close(ec);
  }

  bool keepAliveNow() const { return keepAlive_ && !server_.draining.load(std::memory_order_acquire); }

  // The request in hand has been answered, or will never be.
  void endRequest() {
    if (!inRequest_) return;
    inRequest_ = false;
    server_.activeRequests.fetch_sub(1, std::memory_order_acq_rel);
  }

  // The socket leaves Asio and goes to the WebSocket side with what the peer sent after the request.
  void handOver(std::map<std::string, std::string>&& locals) {
    std::string input = beast::buffers_to_string(buffer_.data());
    const std::string key(sv(request_[bhttp::field::sec_websocket_key]));
    const std::string version(sv(request_[bhttp::field::sec_websocket_version]));
    beast::error_code ec;
    const int fd = stream_.socket().release(ec);
    if (ec || fd < 0) return closeNow();
    server_.wsEngine->takeOver(fd, key, version, std::move(input), server_.ws, std::move(locals), std::move(slot_));
  }

  static constexpr std::size_t kIdleReadBytes = 4096;

  beast::tcp_stream stream_;
  const beast::tcp_stream::executor_type executor_;
  Server::Impl& server_;
  detail::ConnectionSlot slot_;  // given back when the session ends, or handed on with the socket
  const unsigned eventThread_;   // which event thread runs this connection's fiber routes
  beast::flat_buffer buffer_;
  std::optional<detail::RequestParser> parser_;
  detail::RequestMessage request_;  // headers of the request being answered
  std::optional<Outgoing> out_;
  Held held_;
  std::string rest_;  // the part of a directly sent answer that the socket did not take at once
  std::string remote_;
  // The counts of what took the request in hand; set on the worker before the handler runs, read when
  // the answer is written (for a deferred answer on the responder's thread, which the handler's hand-off
  // orders after it). Unset: "unmatched".
  const detail::RouteStats* route_ = nullptr;
  bool keepAlive_ = true;
  bool inRequest_ = false;  // counted in Server::Impl::activeRequests
  std::chrono::steady_clock::time_point started_;
  Clock::time_point bodyDeadline_;
};

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(Server::Impl& server, tcp::acceptor&& acceptor)
      : server_(server), acceptor_(std::move(acceptor)), backoff_(acceptor_.get_executor()) {}

  void start() { doAccept(); }

  // Closes the listening socket on its strand and returns when it is closed.
  void close() {
    auto done = std::make_shared<std::promise<void>>();
    auto closed = done->get_future();
    net::post(acceptor_.get_executor(), [self = shared_from_this(), done] {
      beast::error_code ignored;
      self->backoff_.cancel();
      self->acceptor_.close(ignored);
      done->set_value();
    });
    // The I/O threads may already be gone (run() has returned): then nobody accepts either.
    closed.wait_for(std::chrono::seconds(2));
  }

 private:
  void doAccept() {
    acceptor_.async_accept(net::make_strand(server_.ioc),
                           beast::bind_front_handler(&Listener::onAccept, shared_from_this()));
  }

  void onAccept(beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || !acceptor_.is_open()) return;
    if (ec) {
      if (due(lastAcceptLog_)) logger::Error("Failed to accept a connection: %s", ec.message());
      // Out of descriptors or a transient failure: wait a little instead of spinning.
      backoff_.expires_after(kAcceptBackoff);
      backoff_.async_wait([self = shared_from_this()](beast::error_code e) {
        if (!e) self->doAccept();
      });
      return;
    }
    beast::error_code ignored;
    auto slot = server_.slots->tryTake();
    if (!slot) {
      if (due(lastCapLog_)) {
        logger::Error("Connection limit of %d reached: new connections are closed", server_.slots->max());
      }
      socket.close(ignored);
      return doAccept();
    }
    socket.set_option(tcp::no_delay(true), ignored);
    std::make_shared<HttpSession>(std::move(socket), server_, std::move(slot))->run();
    doAccept();
  }

  // True (and notes the time) when the last line of this kind was written at least a second ago.
  static bool due(Clock::time_point& last) {
    const auto now = Clock::now();
    if (last != Clock::time_point{} && now - last < kLogInterval) return false;
    last = now;
    return true;
  }

  Server::Impl& server_;
  tcp::acceptor acceptor_;
  net::steady_timer backoff_;
  // Only the accept handler uses these, and one accept is outstanding at a time.
  Clock::time_point lastAcceptLog_{};
  Clock::time_point lastCapLog_{};
};

}  // namespace

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Server::~Server() { stop(); }

Router& Server::router() { return impl_->router; }

void Server::setWebSocket(WsEndpoint endpoint) {
  impl_->ws = std::make_shared<const WsEndpoint>(std::move(endpoint));
  impl_->wsStats = std::make_unique<detail::RouteStats>(impl_->ws->path);
  if (!impl_->wsEngine) impl_->wsEngine = std::make_unique<detail::WsEngine>(impl_->ioThreads, impl_->ws->maxHeldBytes);
}

void Server::post(std::function<void()> job) { impl_->runOnPool(std::move(job)); }

void Server::writeMetrics(base::metrics::Writer& out) const {
  std::vector<const detail::RouteStats*> routes = impl_->router.routeStats();
  routes.push_back(&impl_->unmatchedStats);
  routes.push_back(&impl_->preflightStats);
  if (impl_->wsStats) routes.push_back(impl_->wsStats.get());

  out.family("opsdesk_http_requests_total", "counter",
             "HTTP requests answered, by method, route pattern (\"unmatched\" when no route or file took the "
             "request, \"static\" for files, \"preflight\" for CORS preflights) and status.");
  std::vector<const detail::RouteStats*> answered;
  for (const auto* route : routes) {
    bool any = false;
    route->forEachAnswer([&](std::string_view method, int status, std::uint64_t count) {
      any = true;
      out.sample("opsdesk_http_requests_total",
                 {{"method", method}, {"route", route->label()}, {"status", std::to_string(status)}}, count);
    });
    if (any) answered.push_back(route);
  }
  out.family("opsdesk_http_request_duration_seconds", "histogram",
             "Time from a request read to its answer handed to the connection, by route.");
  for (const auto* route : answered) {
    out.histogram("opsdesk_http_request_duration_seconds", {{"route", route->label()}}, route->duration());
  }

  const auto& ws = detail::wsCounters();
  out.gauge("opsdesk_ws_connections_open", "WebSocket connections whose sockets are open.",
            static_cast<double>(openWebSockets()));
  out.counter("opsdesk_ws_connections_total", "WebSocket connections opened.", ws.opened.value());
  out.counter("opsdesk_ws_frames_sent_total", "WebSocket data frames written whole.", ws.framesSent.value());
  out.counter("opsdesk_ws_bytes_sent_total", "Bytes written to WebSocket connections, framing included.",
              ws.bytesSent.value());
  out.family("opsdesk_ws_connections_dropped_total", "counter", "WebSocket connections the server dropped, by reason.");
  for (std::size_t i = 0; i < detail::kWsDropReasons; ++i) {
    out.sample("opsdesk_ws_connections_dropped_total", {{"reason", detail::WsDropName(static_cast<detail::WsDrop>(i))}},
               ws.dropped[i].value());
  }
}

void Server::stop() { impl_->ioc.stop(); }

void Server::stopAccepting() {
  impl_->draining.store(true, std::memory_order_release);
  std::function<void()> close;
  {
    std::lock_guard lock(impl_->listenerMu);
    close = std::move(impl_->closeListener);
    impl_->closeListener = nullptr;
  }
  if (close) close();
}

bool Server::waitForRequests(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (impl_->activeRequests.load(std::memory_order_acquire) == 0) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void Server::closeWebSockets(int code, std::string_view reason) {
  if (impl_->wsEngine) impl_->wsEngine->closeAll(code, reason);
}

std::size_t Server::openWebSockets() const { return impl_->wsEngine ? impl_->wsEngine->liveConnections() : 0; }

std::string Server::run() {
  const auto& opts = impl_->options;
  const std::string host = opts.host.empty() ? "0.0.0.0" : opts.host;
  const std::string where = "listen tcp " + opts.host + ":" + opts.port + ": ";
  const std::size_t fileLimit = raiseOpenFileLimit();
  impl_->slots = std::make_shared<detail::ConnectionSlots>(opts.maxConnections ? opts.maxConnections
                                                                                : defaultMaxConnections(fileLimit));

  beast::error_code ec;
  tcp::resolver resolver(impl_->ioc);
  auto results = resolver.resolve(tcp::v4(), host, opts.port, tcp::resolver::passive, ec);
  if (ec) return where + ec.message();
  if (results.empty()) return where + "no IPv4 address";
  tcp::endpoint endpoint = results.begin()->endpoint();

  // On a strand of its own, so that stopAccepting() can close it from another thread.
  tcp::acceptor acceptor(net::make_strand(impl_->ioc));
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return where + "socket: " + ec.message();
  acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (ec) return where + "setsockopt: " + ec.message();
  acceptor.bind(endpoint, ec);
  if (ec) return where + "bind: " + ec.message();
  acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return where + "listen: " + ec.message();
  const auto port = acceptor.local_endpoint(ec).port();

  if (!impl_->fibers) {
    const std::size_t perThread = (opts.fiberLimit + impl_->ioThreads - 1) / impl_->ioThreads;
    impl_->fibers = std::make_unique<fiber::EventThreads>(impl_->ioThreads, perThread);
  }
  auto listener = std::make_shared<Listener>(*impl_, std::move(acceptor));
  {
    std::lock_guard lock(impl_->listenerMu);
    // Shutting down before listening: nothing to serve.
    if (impl_->draining.load(std::memory_order_acquire)) return {};
    impl_->closeListener = [weak = std::weak_ptr<Listener>(listener)] {
      if (auto l = weak.lock()) l->close();
    };
  }
  listener->start();
  if (opts.onListening) opts.onListening(port);

  // The pending accept is not the only work: once the listener has closed for a shutdown, deferred
  // answers still have to be written, so the loop runs until stop().
  auto work = net::make_work_guard(impl_->ioc);
  auto runLoop = [this] {
    for (;;) {
      try {
        impl_->ioc.run();
        return;
      } catch (...) {
        // A throwing completion handler loses its own connection only; the loop goes on.
      }
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(impl_->ioThreads - 1);
  for (unsigned i = 1; i < impl_->ioThreads; ++i) threads.emplace_back(runLoop);
  runLoop();
  for (auto& t : threads) t.join();
  {
    std::lock_guard lock(impl_->listenerMu);
    impl_->closeListener = nullptr;
  }
  // The WebSocket threads stop with the rest: no callback runs once run() has returned.
  if (impl_->wsEngine) impl_->wsEngine->stop();
  return {};
}

}  // namespace platform::http
