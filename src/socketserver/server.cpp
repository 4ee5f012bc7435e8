#include "socketserver/server.hpp"

#include <utility>

#include "base/protocol.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"
#include "modules/database/database.hpp"
#include "modules/logger/logger.hpp"
#include "modules/presence/presence.hpp"

namespace socketserver {
namespace {

using platform::http::WsCloseInfo;
using platform::http::WsConnectionPtr;

constexpr std::size_t kAuthLength = 36;
constexpr int kCloseGoingAway = 1001;

}  // namespace

std::optional<std::string> QueryValue(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    if (base::PercentDecodeLenient(key, true) != name) continue;
    return eq == std::string_view::npos ? std::string() : base::PercentDecodeLenient(pair.substr(eq + 1), true);
  }
  return std::nullopt;
}

bool AdmitWebSocket(database::Database& db, const platform::http::Request& req, platform::http::Response& res,
                    std::map<std::string, std::string>& locals) {
  if (!req.websocketUpgrade) {
    res.sendStatus(426);
    return false;
  }
  const std::string auth = QueryValue(req.query, "auth").value_or("");
  if (auth.size() != kAuthLength) {
    res.sendStatus(401);
    return false;
  }
  // A read that failed is not "no such session": the connection is upgraded and told to come back
  // (1013) instead of being told its session is gone (4001).
  auto unavailable = [&locals](const base::Error& error) {
    logger::Error("Failed to read the session of a /ws connection: %s", error.message);
    locals[kAdmissionUnavailable] = "true";
    return true;
  };
  // Sessions are stored by the digest of their token; the token itself is never kept.
  auto session = presence::FindSession(db, base::Sha256Hex(auth));
  if (!session) return session.error().notFound() ? true : unavailable(session.error());
  auto user = presence::FindUser(db, session->UserId);
  if (!user) return user.error().notFound() ? true : unavailable(user.error());
  if (user->Deactivated) return true;
  locals["sessionId"] = session->Id;
  locals["userId"] = user->Id;
  return true;
}

void WebSocketServer(platform::http::Server& server, Hub& hub, WebSocketLimits limits) {
  platform::http::WsEndpoint endpoint;
  endpoint.path = "/ws";
  endpoint.admit = [](const platform::http::Request& req, platform::http::Response& res,
                      std::map<std::string, std::string>& locals) {
    return AdmitWebSocket(database::DB(), req, res, locals);
  };
  endpoint.onOpen = [&hub](WsConnectionPtr conn, std::function<void()> ready) {
    hub.PostRegister(std::move(conn), std::move(ready));
  };
  endpoint.onText = [&hub](WsConnectionPtr conn, std::string text, std::function<void()> next) {
    hub.PostMessage(std::move(conn), std::move(text), std::move(next));
  };
  endpoint.onBinary = [](WsConnectionPtr, std::size_t, std::function<void()> next) {
    logger::Error("websocket message received of type %v", utils::WsMessageTypeBinary);
    next();
  };
  endpoint.onClose = [&hub](WsConnectionPtr conn, WsCloseInfo info) {
    if (info.code != kCloseGoingAway && info.code != platform::http::kCloseAbnormal) {
      logger::Error("Read err: %s", info.error);
    }
    hub.PostUnregister(std::move(conn));
  };
  // The protocol's commands are small JSON texts: 1 MiB per message is far more than any of them.
  endpoint.maxMessageBytes = 1u << 20;
  endpoint.messageTimeout = std::chrono::seconds(limits.messageSeconds > 0 ? limits.messageSeconds : 10u);
  endpoint.maxHeldBytes = limits.heldBytes > 0 ? limits.heldBytes : std::size_t{64} << 20;
  endpoint.maxQueuedBytes = 8u << 20;
  endpoint.handshakeTimeout = std::chrono::seconds(30);
  // A connection without session learns so from the hub's close frame 4001 (the upgrade itself
  // succeeds); until then and after, what it sends is read and dropped.
  endpoint.ignoreWithoutLocals = true;
  endpoint.ignoredCloseTimeout = std::chrono::seconds(5);
  server.setWebSocket(std::move(endpoint));
}

}  // namespace socketserver
