#pragma once
// The HTTP and WebSocket platform that module code sees. No Beast or Asio type appears here: the
// server, router, static files and CORS live in src/platform/http_*.cpp, the WebSocket engine in ws_*.cpp.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "base/text.hpp"

namespace base::metrics {
class Writer;
}

namespace platform::http {

namespace detail {
class RouteStats;
class WsSession;
class WsShard;
}  // namespace detail

// Case-insensitive ASCII comparison, used for header names and route paths.
using base::iequals;

// Decodes "%XX" escapes ("+" stays "+"). A "%" not followed by two hex digits is kept as it is.
inline std::string PercentDecode(std::string_view text) { return base::PercentDecodeLenient(text, false); }

struct Request {
  std::string method;  // as sent, e.g. "GET"
  std::string target;  // raw request target, e.g. "/v1/users?x=1"
  std::string path;    // percent-decoded path without the query
  std::string query;   // raw query string without "?"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string remoteAddress;  // peer IP address without port
  // True when the request asks for a WebSocket upgrade (GET with "Connection: upgrade" and
  // "Upgrade: websocket").
  bool websocketUpgrade = false;
  // Route parameters by the name written in the route (":idForDeletion" gives "idForDeletion"),
  // percent-decoded, letter case kept.
  std::map<std::string, std::string> params;
  // Request-local values set by middleware for handlers (for example "userId").
  std::map<std::string, std::string> locals;

  // The first header of that name (case-insensitive), or nullopt.
  std::optional<std::string_view> header(std::string_view name) const;
  // The header's value or `fallback`.
  std::string_view headerOr(std::string_view name, std::string_view fallback = {}) const;
  // A request-local value or empty text.
  std::string_view local(std::string_view name) const;
  // The raw path as sent, not decoded: the target without the query (and without the scheme and host
  // of an absolute-form target).
  std::string_view rawPath() const;
};

struct Response;

// Sends the answer of a request whose handler returned before the answer was ready (Response::defer).
// Copies share one answer: the first call sends it, later calls do nothing. When the last copy goes
// without a call, the request is answered 500. Any thread; every copy must be called or dropped before
// the server is destroyed.
class Responder {
 public:
  // Answers nothing: for a Response that no server or test handed a completion.
  Responder() = default;
  explicit Responder(std::function<void(Response)> completion);

  void operator()(Response res) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the server sends this file's bytes as the body (static files). "Content-Length" is the
  // file's size; `body` is ignored.
  std::optional<std::string> filePath;
  // When set (and filePath is not), these bytes are the body instead of `body`, sent without a copy:
  // many answers can send one buffer. Kept until the answer has been written.
  std::shared_ptr<const std::string> sharedBody;
  // Kept until the answer has been written or its connection has dropped: for example the share of a
  // byte budget that the body holds.
  std::shared_ptr<const void> keepUntilSent;
  // How a deferred answer is sent; the server sets it before the handler runs, a test may set its own.
  std::function<void(Response)> completion;

  // For a handler whose answer comes later, from another thread: returns the responder that sends it.
  // The handler then returns at once and holds no worker while the answer is prepared; what it leaves
  // in this Response is not sent. Call at most once.
  Responder defer();
  bool deferred() const { return deferred_; }

  // Replaces every header of that name.
  void setHeader(std::string_view name, std::string_view value);
  // Adds one more header line, keeping existing ones.
  void addHeader(std::string_view name, std::string_view value);
  // Appends `value` to the comma-separated "Vary" header unless it is already listed.
  void appendVary(std::string_view value);
  std::optional<std::string_view> header(std::string_view name) const;

  // Status with its standard reason phrase as a text/plain body ("Bad Request").
  void sendStatus(int code);
  // Any body with a content type.
  void send(int code, std::string body, std::string_view contentType);
  // A JSON body (already encoded) as "application/json".
  void json(int code, std::string body);
  // "text/plain; charset=utf-8".
  void text(int code, std::string body);

 private:
  bool deferred_ = false;
};

// The standard reason phrase of a status code ("Unprocessable Entity"); "" for an unknown code.
std::string_view ReasonPhrase(int code);

// A request step. Returning true passes the request to the next step; returning false means the step
// has answered the request in `res`.
using Middleware = std::function<bool(Request&, Response&)>;
using Handler = std::function<void(Request&, Response&)>;

// How the files of a static folder are sent.
struct StaticPolicy {
  // Sub-folders of the folder ("avatars", or deeper: "a/b") that hold files from users or scripts
  // rather than the site's own: their files are sandboxed and mostly sent as downloads, so that an
  // uploaded page or image with script never runs with the site's origin.
  std::vector<std::string> untrustedFolders;
};

// The headers a static file is sent with besides its type. `relativePath` is the file's real path
// below the folder ("/"-separated; empty and "." segments are skipped). Always
// "X-Content-Type-Options: nosniff"; for a file inside one of the policy's untrusted folders (segments
// compared ignoring case) also "Content-Security-Policy: sandbox" and, unless its extension (ignoring
// case) is one of png jpg jpeg gif webp bmp ico txt log csv json pdf, "Content-Disposition: attachment".
std::vector<std::pair<std::string, std::string>> StaticFileHeaders(std::string_view relativePath,
                                                                   const StaticPolicy& policy);

// Where a route's middleware and handler run.
enum class RunOn {
  // The worker pool: they may block (bcrypt, outside services, child processes, files, locks).
  kWorker,
  // A fiber on one of the server's event threads, without a hand-off to the pool: for steps that only
  // compute and run database statements (platform::db parks the fiber while the server answers). They
  // must block on nothing else, or every request of that event thread waits with them.
  kFiber,
};

// Route table. Paths match case-insensitively, a trailing "/" is ignored, ":name" segments capture one
// non-empty segment into Request::params, and every GET route also answers HEAD. Routes and static
// folders are tried in registration order. Register everything before the server runs; matching is
// then read-only and safe from any number of threads.
class Router {
 public:
  class Group {
   public:
    // Adds a step that runs, in the order added, before the handler of every route added to this group
    // (and to groups made from it) after this call.
    Group& use(Middleware m);
    Group& get(std::string_view path, Handler h);
    Group& post(std::string_view path, Handler h);
    Group& put(std::string_view path, Handler h);
    Group& patch(std::string_view path, Handler h);
    Group& del(std::string_view path, Handler h);
    Group& add(std::string_view method, std::string_view path, Handler h);
    // A nested group; it inherits this group's prefix and its middleware so far.
    Group group(std::string_view prefix);
    // A single route with extra middleware after the group's, in front of its handler.
    Group& add(std::string_view method, std::string_view path, std::vector<Middleware> steps, Handler h);
    // A single route whose middleware and handler run where `where` says (the others: kWorker).
    Group& add(std::string_view method, std::string_view path, Handler h, RunOn where);

   private:
    friend class Router;
    Group(Router* r, std::string prefix, std::vector<Middleware> mw);
    Router* router_;
    std::string prefix_;
    std::vector<Middleware> middleware_;
  };

  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  Group root();
  Group group(std::string_view prefix);

  // Serves files below `folder` for GET/HEAD at `prefix`; when no file matches, the request goes on to
  // the routes registered after it. A folder answers its index.html, never a listing; nothing outside
  // `folder` (.., encoded separators, NUL, symlinks leaving it) is ever served. Each answer carries the
  // headers StaticFileHeaders gives for the file under `policy`.
  void staticFiles(std::string_view prefix, std::string folder, StaticPolicy policy = {});

  // Answers `req` into `res` as the table says: a matching route, 405 with "Allow" when only another
  // method matches, else 404 "Cannot METHOD PATH". Runs middleware and handlers; may block.
  void dispatch(Request& req, Response& res) const;

  // True when the first entry that would take `req` is a route added with RunOn::kFiber. Matches the
  // method and path only and touches no file: a static folder before it whose prefix covers the path
  // gives false. Safe on an I/O thread.
  bool runsOnFiber(const Request& req) const;

  // The first half of dispatch: runs the first route or static file that takes the request and returns
  // true; returns false, leaving `res` untouched, when nothing takes it.
  bool dispatchMatched(Request& req, Response& res) const;
  // The same; when something takes the request, `*taken` is set to the counts of its route pattern (or
  // of the static folders) before its middleware runs.
  bool dispatchMatched(Request& req, Response& res, const detail::RouteStats** taken) const;
  // The second half: 405 "Method Not Allowed" with "Allow" (methods in registration order, HEAD after
  // GET) when the path has routes for other methods only, else 404 "Cannot METHOD PATH".
  void answerUnmatched(const Request& req, Response& res) const;

  // A registered route: its method ("GET") and its path with the group prefixes, ":name" segments as
  // registered ("/v1/grouptasks/:category").
  struct RouteEntry {
    std::string method;
    std::string pattern;
  };
  // Every route in registration order; static folders are not listed. For the API reference's test.
  std::vector<RouteEntry> routes() const;

  // The counts of every route pattern in registration order (routes of one pattern share them), then
  // those of the static folders when there are any.
  std::vector<const detail::RouteStats*> routeStats() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Resolves a percent-decoded request path below a folder for static serving: the real path of the
// regular file to send (a folder gives its index.html), or nullopt when nothing inside the folder
// matches. Paths with ".." segments, backslashes or NUL, and symlinks whose target lies outside the
// folder, give nullopt. When a file is found and `relative` is set, it receives the file's real path
// below the folder ("/"-separated, no leading "/"). Touches the file system; never throws.
std::optional<std::string> ResolveStaticPath(const std::string& folder, std::string_view requestPath,
                                             std::string* relative = nullptr);

// The "Content-Type" sent for a file, by its extension ("text/html; charset=utf-8" for .html,
// "application/octet-stream" when unknown).
std::string_view ContentTypeForPath(std::string_view path);

// ---- WebSocket -------------------------------------------------------------------------------------

// Close codes that the platform itself reports.
inline constexpr int kCloseNoStatus = 1005;
inline constexpr int kCloseAbnormal = 1006;

// Where a fan-out hands a connection's frames without reading the connection itself: its shard, the
// connection by address and id, and the byte that says whether it takes text frames now. Valid while
// the connection is held; an empty route (no `sendable`) means the frames go through the connection.
struct WsRoute {
  detail::WsShard* shard = nullptr;
  const detail::WsSession* session = nullptr;
  std::uint64_t id = 0;
  const std::atomic<std::uint8_t>* sendable = nullptr;  // non-zero while the connection takes text frames
};

// One accepted WebSocket connection. Any thread may call its members; none of them blocks.
class WsConnection {
 public:
  virtual ~WsConnection() = default;
  // Queues a text frame. Frames are written whole, in call order. Fails (kind Internal, with the reason
  // as message) once a close frame was queued, the connection has ended, or its queue is over its bound
  // (the connection is then dropped).
  virtual base::Result<> sendText(std::string payload) = 0;
  // The same for a payload shared between many connections: a fan-out of one text to N sockets keeps
  // one copy. The default copies; the platform's connection does not.
  virtual base::Result<> sendText(const std::shared_ptr<const std::string>& payload) {
    return payload ? sendText(std::string(*payload)) : sendText(std::string());
  }
  // Queues a close frame with `code` (no payload when code is 1005) and an optional reason, behind the
  // frames already queued. Later sends fail at once. The connection keeps reading, and drops what it
  // reads, until the peer answers with its close frame (or the endpoint's close time passes, or the
  // network drops it); no message is handed on after this. Fails for a code that may not be sent
  // (1004, 1006, 1015, below 1000, above 4999) and as sendText does.
  virtual base::Result<> sendClose(int code, std::string_view reason = {}) = 0;
  // Values fixed at admission (for example "sessionId", "userId"); empty map when admission set none.
  virtual const std::map<std::string, std::string>& locals() const = 0;
  // Unique per process, never reused.
  virtual std::uint64_t id() const = 0;
  // The route for WsSendBatch::add; fixed for the connection's life. Empty unless the platform's own
  // connection.
  virtual WsRoute route() const { return {}; }
};
using WsConnectionPtr = std::shared_ptr<WsConnection>;

// How a connection ended, as the reader sees it.
struct WsCloseInfo {
  int code = kCloseAbnormal;  // peer's close code; 1005 when its close frame had none; 1006 when the
                              // connection dropped without a close frame (or broke the protocol)
  std::string reason;         // peer's close reason
  std::string error;          // text of the failure that ended reading ("websocket: close 1000 (normal)")
};

// The WebSocket endpoint. The callbacks onOpen, onText, onBinary and onClose run on an I/O thread: they
// must not block (hand the work on and return). `ready` and `next` may be called from any thread, once.
struct WsEndpoint {
  std::string path;  // e.g. "/ws"; admission covers this path and the paths below it
  // Runs on the worker pool for every request that no route or static file took and whose path is
  // `path` or below it, upgrade or not. Returning false refuses it with the status and body set in
  // `res`. It may fill `locals`, which become the connection's values. When it returns true for a
  // request that is not an upgrade, the answer is 426 "Upgrade Required"; an upgrade to a path below
  // `path` gets 404. Unset: every upgrade of `path` is admitted.
  std::function<bool(const Request&, Response& res, std::map<std::string, std::string>& locals)> admit;
  // Called once after the handshake. `ready` must be called before the first frame is read: the reader
  // hands its event on and reads on only when it has been taken.
  std::function<void(WsConnectionPtr, std::function<void()> ready)> onOpen;
  // One text frame. `next` must be called before the next frame is read.
  std::function<void(WsConnectionPtr, std::string text, std::function<void()> next)> onText;
  // One binary frame (dropped by the system after logging); `next` as for onText. Unset: dropped.
  std::function<void(WsConnectionPtr, std::size_t size, std::function<void()> next)> onBinary;
  // Called exactly once when reading ends, after the last onText/onBinary (only for connections that
  // got onOpen). The network connection is closed right after it.
  std::function<void(WsConnectionPtr, WsCloseInfo)> onClose;
  // Inbound limits. A message, all its fragments together, may have `maxMessageBytes`; one that would
  // have more is refused from its frame header, with close 1009. A message whose first frame has been
  // read must be complete within `messageTimeout`, else close 1008. The bytes that unfinished messages
  // of all connections of the server hold together may not pass `maxHeldBytes` (fixed by the first
  // setWebSocket); the connection whose frame would pass it gets close 1008.
  std::size_t maxMessageBytes = 1u << 20;
  std::chrono::seconds messageTimeout{10};
  std::size_t maxHeldBytes = 64u << 20;
  std::size_t maxQueuedBytes = 8u << 20;      // outbound queue bound per connection
  std::chrono::seconds handshakeTimeout{30};  // opening handshake, and waiting for the peer's close
  // When set, a connection that admission gave no values reads and drops everything it is sent (nothing
  // is handed on, nothing is kept) and waits `ignoredCloseTimeout`, instead of handshakeTimeout, for the
  // peer to answer the application's close frame. onOpen and onClose still run for it.
  bool ignoreWithoutLocals = false;
  std::chrono::seconds ignoredCloseTimeout{5};
};

struct ServerOptions {
  std::string host;  // empty = all IPv4 interfaces
  std::string port;  // "0" picks a free port (see onListening)
  std::size_t bodyLimit = 104857600;  // a bigger body is refused with 413 before it is read
  std::size_t headerLimit = 64u << 10;  // request line and headers; more gives 431
  unsigned ioThreads = 0;      // 0 = one per core
  unsigned workerThreads = 0;  // 0 = 4 x cores, at least 8
  // Read deadlines. A request's headers must have arrived headerTimeout after the connection was
  // accepted, or after their first byte on a kept-alive connection; a kept-alive connection on which no
  // next request starts is closed after idleTimeout; a body must arrive at bodyMinRate bytes a second,
  // falling behind that pace by at most bodyGrace. A connection that misses one is closed unanswered.
  std::chrono::milliseconds headerTimeout{30000};
  std::chrono::milliseconds idleTimeout{75000};
  std::chrono::milliseconds bodyGrace{10000};
  std::size_t bodyMinRate = 1024;
  // Most connections served at once, HTTP and WebSocket together (a WebSocket connection counts until
  // its socket is closed); a connection past it is closed at once, unanswered. 0 = the open-file limit
  // (after raising it to the hard limit) minus 256, or half of it when that limit is 512 or less.
  std::size_t maxConnections = 0;
  // Most requests of RunOn::kFiber routes running at once, shared evenly by the event threads; the
  // others wait their turn in their thread's queue. Their statements share the database pool: more
  // fibers than its connections would only queue for them, handing each connection from thread to
  // thread. The default is the pool's default size. 0 = no limit.
  std::size_t fiberLimit = 32;
  // Writes the request log line on standard output after each request when set.
  bool requestLog = false;
  // Called once from run() when the server listens, with the bound port.
  std::function<void(unsigned short port)> onListening;
};

// The listening server: CORS in front of everything (OPTIONS is answered 204 and goes no further),
// the optional request log, the router, then the WebSocket endpoint. Handlers and admission run on the
// worker pool, those of RunOn::kFiber routes on fibers of the event threads (one per I/O thread);
// reading and the WebSocket callbacks on the I/O threads. An answer of up to 64 KiB held
// in memory is sent by the thread that made it (a worker, or a deferred answer's thread) without
// waiting, and that thread starts reading the next request; the I/O threads write what the socket did
// not take at once, files and bigger answers. A handler that defers
// (Response::defer) gives its worker back at once; its connection waits for the responder. Keep-alive and
// pipelined requests are answered in order. Reading has the deadlines of ServerOptions; writing an
// answer has none. A failing accept is logged at most once a second, as is the connection cap.
class Server {
 public:
  explicit Server(ServerOptions options);
  // Stops the server if it runs. Connections still referenced elsewhere must not be used afterwards.
  ~Server();
  Router& router();
  // Set before run().
  void setWebSocket(WsEndpoint endpoint);
  // Binds (IPv4, Host:Port) and serves until stop(). Returns the reason when it cannot bind or listen
  // ("listen tcp 127.0.0.1:8080: Address already in use"), or an empty text after stop().
  std::string run();
  // Makes run() return; safe from any thread. Connections still open are dropped with the I/O threads.
  void stop();

  // ---- orderly shutdown, any thread ----

  // Closes the listening socket (new connections are refused from now on) and waits until it is
  // closed. Requests read later on open connections are not started: their connection is closed.
  // Answers still to come go out with "Connection: close". Idempotent.
  void stopAccepting();
  // Waits until every request that was read has been answered (its answer written, or its connection
  // gone), or until `deadline`; true when none is left.
  bool waitForRequests(std::chrono::steady_clock::time_point deadline);
  // Queues a close frame with `code` and `reason` on every open WebSocket connection, and on those
  // that open later. Each then ends when the peer answers or its close time passes.
  void closeWebSockets(int code, std::string_view reason);
  // WebSocket connections whose sockets are still open.
  std::size_t openWebSockets() const;
  // Runs `job` on the worker pool (handlers already run there). An exception from it is swallowed.
  void post(std::function<void()> job);

  // Writes the request counts and durations by route ("unmatched" for what no route took, the endpoint's
  // path for WebSocket admission) and the WebSocket families. Any thread.
  void writeMetrics(base::metrics::Writer& out) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::http
