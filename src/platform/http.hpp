#pragma once
// The HTTP and WebSocket platform that module code sees. No Beast or Asio type appears here: the
// server, router, static files, CORS and WebSocket sessions live in src/platform/*.cpp.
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

namespace platform::http {

// Case-insensitive ASCII comparison, used for header names and route paths.
bool iequals(std::string_view a, std::string_view b);

struct Request {
  std::string method;  // upper case, e.g. "GET"
  std::string target;  // raw request target, e.g. "/v1/users?x=1"
  std::string path;    // percent-decoded path without the query
  std::string query;   // raw query string without "?"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string remoteAddress;
  // Route parameters by the name written in the route (":idForDeletion" gives "idForDeletion").
  std::map<std::string, std::string> params;
  // Request-local values set by middleware for handlers (for example "userId").
  std::map<std::string, std::string> locals;

  // The first header of that name (case-insensitive), or nullopt.
  std::optional<std::string_view> header(std::string_view name) const;
  // The header's value or empty text.
  std::string_view headerOr(std::string_view name, std::string_view fallback = {}) const;
  std::string_view local(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the server sends this file's bytes as the body (static files).
  std::optional<std::string> filePath;

  // Replaces every header of that name.
  void setHeader(std::string_view name, std::string_view value);
  // Adds one more header line, keeping existing ones (used for "Vary").
  void addHeader(std::string_view name, std::string_view value);
  std::optional<std::string_view> header(std::string_view name) const;

  // Status with its standard reason phrase as a text/plain body ("Bad Request").
  void sendStatus(int code);
  // Any body with a content type.
  void send(int code, std::string body, std::string_view contentType);
  // A JSON body (already encoded) as "application/json".
  void json(int code, std::string body);
  // "text/plain; charset=utf-8".
  void text(int code, std::string body);
};

// The standard reason phrase of a status code ("Unprocessable Entity").
std::string_view ReasonPhrase(int code);

// A request step. Returning true passes the request to the next step; returning false means the step
// has answered the request in `res`.
using Middleware = std::function<bool(Request&, Response&)>;
using Handler = std::function<void(Request&, Response&)>;

// Route table. Paths match case-insensitively, a trailing "/" is ignored, ":name" segments capture one
// segment into Request::params, and every GET route also answers HEAD.
class Router {
 public:
  class Group {
   public:
    Group& use(Middleware m);
    Group& get(std::string_view path, Handler h);
    Group& post(std::string_view path, Handler h);
    Group& put(std::string_view path, Handler h);
    Group& patch(std::string_view path, Handler h);
    Group& del(std::string_view path, Handler h);
    Group& add(std::string_view method, std::string_view path, Handler h);
    // A nested group; it inherits this group's prefix and middleware.
    Group group(std::string_view prefix);
    // A single route with extra middleware in front of its handler.
    Group& add(std::string_view method, std::string_view path, std::vector<Middleware> steps, Handler h);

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
  // `folder` (.., encoded separators, NUL, symlinks leaving it) is ever served.
  void staticFiles(std::string_view prefix, std::string folder);

  // Answers `req` into `res` as the table says: a matching route, 405 with "Allow" when only another
  // method matches, else 404 "Cannot METHOD PATH". Runs middleware and handlers; may block.
  void dispatch(Request& req, Response& res) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Resolves a request path below a folder for static serving: the real path of the file to send, or
// nullopt when nothing inside the folder matches (or the path tries to leave it).
std::optional<std::string> ResolveStaticPath(const std::string& folder, std::string_view requestPath);

// ---- WebSocket -------------------------------------------------------------------------------------

// Close codes that the platform itself reports.
inline constexpr int kCloseNoStatus = 1005;
inline constexpr int kCloseAbnormal = 1006;

// One accepted WebSocket connection. Any thread may call its members.
class WsConnection {
 public:
  virtual ~WsConnection() = default;
  // Queues a text frame. Frames are written whole, in call order. Fails (returns false, with the reason
  // in `err`) once a close frame was queued, the connection has ended, or its queue is over its bound.
  virtual bool sendText(std::string payload, std::string* err = nullptr) = 0;
  // Queues a close frame with `code` (no payload when code is 1005) and an optional reason. The
  // connection keeps reading until the peer closes.
  virtual bool sendClose(int code, std::string_view reason = {}, std::string* err = nullptr) = 0;
  // Values fixed at admission (for example "sessionId", "userId"); empty map when admission set none.
  virtual const std::map<std::string, std::string>& locals() const = 0;
  virtual std::uint64_t id() const = 0;
};
using WsConnectionPtr = std::shared_ptr<WsConnection>;

// How a connection ended, as the reader sees it.
struct WsCloseInfo {
  int code = kCloseAbnormal;  // peer's close code; 1005 when its close frame had none; 1006 when the
                              // connection dropped without a close frame
  std::string reason;
  std::string error;  // transport error text, if any
};

struct WsEndpoint {
  std::string path;  // e.g. "/ws"
  // Runs on the worker pool before the upgrade. Returning false refuses the upgrade with the status and
  // text body it set in `res`. It may fill `locals`, which become the connection's values.
  std::function<bool(const Request&, Response& res, std::map<std::string, std::string>& locals)> admit;
  // Called once after the handshake. `ready` must be called (from any thread) before the first frame is
  // read: the reader posts its event and reads on only when it has been taken.
  std::function<void(WsConnectionPtr, std::function<void()> ready)> onOpen;
  // One text frame. `next` must be called before the next frame is read.
  std::function<void(WsConnectionPtr, std::string text, std::function<void()> next)> onText;
  // One binary frame (dropped by the system after logging); `next` as for onText.
  std::function<void(WsConnectionPtr, std::size_t size, std::function<void()> next)> onBinary;
  // Called exactly once when reading ends, after the last onText/onBinary.
  std::function<void(WsConnectionPtr, WsCloseInfo)> onClose;
  std::size_t maxFrameBytes = 16u << 20;      // inbound message limit
  std::size_t maxQueuedBytes = 8u << 20;      // outbound queue bound per connection
  std::chrono::seconds handshakeTimeout{30};
};

struct ServerOptions {
  std::string host;  // empty = all IPv4 interfaces
  std::string port;
  std::size_t bodyLimit = 104857600;
  unsigned ioThreads = 0;      // 0 = one per core
  unsigned workerThreads = 0;  // 0 = 4 x cores, at least 8
  // Writes the request log line after each request when set.
  bool requestLog = false;
};

// The listening server: CORS in front of everything, the router, then the WebSocket endpoint.
class Server {
 public:
  explicit Server(ServerOptions options);
  ~Server();
  Router& router();
  void setWebSocket(WsEndpoint endpoint);
  // Binds and serves until the process ends. Returns only on failure, with a text saying why.
  std::string run();
  // Runs `job` on the worker pool (handlers already run there).
  void post(std::function<void()> job);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::http
