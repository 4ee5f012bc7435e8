/*
 * Spreads upgraded sockets over a fixed set of running shards: takeOver wraps the socket in a
 * session bound to one shard, which then adopts it.
 */
#include "platform/ws_engine.hpp"

#include <algorithm>

#include "platform/ws_handshake.hpp"
#include "platform/ws_session.hpp"
#include "platform/ws_shard.hpp"

namespace platform::http::detail {

WsEngine::WsEngine(unsigned shards, std::size_t maxHeldBytes)
    : held_(std::make_shared<ws::HeldBytes>(maxHeldBytes)) {
  // At least one shard must exist, because takeOver takes a remainder by their number.
  for (unsigned i = 0; i < std::max(1u, shards); ++i) {
    shards_.push_back(std::make_shared<WsShard>());
    shards_.back()->start();
  }
}

WsEngine::~WsEngine() { stop(); }

void WsEngine::stop() {
  for (auto& s : shards_) s->stop();
}

void WsEngine::takeOver(int fd, std::string_view key, std::string_view version, std::string input,
                        std::shared_ptr<const WsEndpoint> endpoint, std::map<std::string, std::string>&& locals,
                        ConnectionSlot slot) {
  WsHandshakeAnswer answer = AnswerUpgrade(key, version);
  // The atomic counter gives concurrent callers separate turns without a lock; with 3 shards they
  // go to 0, 1, 2, 0.
  const auto& shard = shards_[next_.fetch_add(1) % shards_.size()];
  // A refused handshake takes this path too: the session gets the answer's text along with the
  // accepted flag.
  auto session = std::make_shared<WsSession>(fd, shard, std::move(endpoint), held_, std::move(locals),
                                             std::move(input), std::move(answer.text), answer.accepted,
                                             std::move(slot));
  shard->adopt(std::move(session));
}

}  // namespace platform::http::detail
