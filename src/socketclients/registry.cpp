#include "socketclients/registry.hpp"

#include <algorithm>
#include <functional>
#include <mutex>
#include <utility>

#include "base/log.hpp"
#include "base/protocol.hpp"

namespace socketclients {
namespace {

using TopicCounts = Registry::Topics;

constexpr std::string_view kGroupTasksTopic = "/group-tasks/";

template <class Topics>
auto findTopic(Topics& topics, std::string_view topic) {
  return std::lower_bound(topics.begin(), topics.end(), topic,
                          [](const auto& entry, std::string_view t) { return std::string_view(entry.first) < t; });
}

void countTopic(TopicCounts& topics, const std::string& topic) {
  if (topic.empty()) return;
  auto it = findTopic(topics, topic);
  if (it != topics.end() && it->first == topic) {
    ++it->second;
  } else {
    topics.insert(it, {topic, 1});
  }
}

void uncountTopic(TopicCounts& topics, const std::string& topic) {
  if (topic.empty()) return;
  auto it = findTopic(topics, topic);
  if (it == topics.end() || it->first != topic) return;
  if (--it->second == 0) topics.erase(it);
}

}  // namespace

// ---- SocketClient --------------------------------------------------------------------------------

base::Result<> SocketClient::writeMessage(int messageType, const SendSocketMessage& message, int closeCode) {
  if (closeCode <= 0) {
    auto text = EncodeSendSocketMessage(message);
    if (!text) {
      logger::Error("Failed to marshal ws message, err: %s", text.error().message);
      return base::Fail(text.error());
    }
    return writeEncoded(std::make_shared<const std::string>(std::move(*text)));
  }
  if (!Conn) {
    logger::Error("Failed to ws message because conn is nil");
    return base::Fail(base::ErrorKind::Internal, "ws client conn is nil");
  }
  (void)messageType;  // a positive close code always means a close frame
  // Marked before queueing: from the moment the frame may reach the peer, nothing it sends counts.
  closing_.store(true, std::memory_order_release);
  if (auto sent = Conn->sendClose(closeCode); !sent) return failed(std::move(sent.error().message));
  return {};
}

base::Result<> SocketClient::writeEncoded(const std::shared_ptr<const std::string>& payload) {
  if (!Conn) {
    logger::Error("Failed to ws message because conn is nil");
    return base::Fail(base::ErrorKind::Internal, "ws client conn is nil");
  }
  if (auto sent = Conn->sendText(payload); !sent) return failed(std::move(sent.error().message));
  return {};
}

// The platform refuses every frame once a connection has ended or queued its close frame, so the
// first failure is the one worth logging: when many connections drop at once, every delivery would
// otherwise log once for each of them.
base::Result<> SocketClient::failed(std::string err) {
  if (!writeFailed_.exchange(true, std::memory_order_acq_rel)) {
    logger::Error("Failed to write ws message, err: %s", err);
  }
  return base::Fail(base::ErrorKind::OutsideService, std::move(err));
}

// A failed close is logged by writeMessage; the connection is on its way out either way.
void SocketClient::SendUnauthorizedCloseMessage() {
  (void)writeMessage(utils::WsMessageTypeClose, {}, utils::SocketCloseCodeUnauthorized);
}

void SocketClient::SendSessionClosedMessage() {
  (void)writeMessage(utils::WsMessageTypeClose, {}, utils::SocketCloseCodeSessionClosed);
}

void SocketClient::SendTryAgainLaterCloseMessage() {
  (void)writeMessage(utils::WsMessageTypeClose, {}, utils::SocketCloseCodeTryAgainLater);
}

bool TopicMatches(std::string_view subscribed, std::string_view topic) {
  if (subscribed.empty() || !subscribed.starts_with(topic)) return false;
  if (topic.size() <= kGroupTasksTopic.size() || !topic.starts_with(kGroupTasksTopic)) return true;
  // A category's name ends where the topic ends: "IT" is not the start of "ITSupport".
  return subscribed.size() == topic.size() || subscribed[topic.size()] == '/' || topic.back() == '/';
}

// ---- Registry ------------------------------------------------------------------------------------

// Every topic that begins with `topic` sorts in one run from lower_bound(topic). When the first of them
// does not match, it went on past a category's name with a byte other than '/'; those that go on with
// '/' start their own run at lower_bound(topic + "/"), after the bytes below '/' ("IT-x" < "IT/x").
bool Registry::Snapshot::AnySubscribedTo(std::string_view topic) const {
  const Topics& topics = *topics_;
  auto it = findTopic(topics, topic);
  if (it == topics.end() || !std::string_view(it->first).starts_with(topic)) return false;
  if (TopicMatches(it->first, topic)) return true;
  std::string withSlash(topic);
  withSlash += '/';
  it = findTopic(topics, withSlash);
  return it != topics.end() && TopicMatches(it->first, topic);
}

std::uint32_t Registry::KeyOf(std::string_view id) {
  const std::size_t h = std::hash<std::string_view>{}(id);
  return static_cast<std::uint32_t>(h ^ (h >> 32));
}

Registry::Registry() : current_(std::make_shared<const Snapshot>()) {}

std::shared_ptr<const Registry::Snapshot> Registry::snapshot() const {
  std::shared_lock lock(mutex_);
  return current_;
}

std::vector<SocketClientPtr> Registry::GetSocketClients() const {
  auto current = snapshot();
  std::vector<SocketClientPtr> out;
  out.reserve(current->size());
  for (const auto& entry : *current) out.push_back(entry.client);
  return out;
}

std::size_t Registry::CountSocketClients() const { return snapshot()->size(); }

void Registry::publish(std::shared_ptr<const Snapshot> next) {
  std::unique_lock lock(mutex_);
  current_ = std::move(next);
}

std::uint64_t Registry::firstSeqOf(const WsConnectionPtr& conn) const {
  auto [from, to] = seqs_.equal_range(conn.get());
  std::uint64_t first = 0;
  for (auto it = from; it != to; ++it) {
    if (first == 0 || it->second < first) first = it->second;
  }
  return first;
}

std::pair<std::size_t, std::size_t> Registry::locate(const Snapshot& s, std::uint64_t seq) {
  // Chunks are in registration order and none is empty: the first whose last entry is at or after `seq`.
  auto chunk = std::lower_bound(s.chunks_.begin(), s.chunks_.end(), seq,
                                [](const auto& c, std::uint64_t v) { return c->back().seq < v; });
  auto entry =
      std::lower_bound((*chunk)->begin(), (*chunk)->end(), seq, [](const Entry& e, std::uint64_t v) { return e.seq < v; });
  return {static_cast<std::size_t>(chunk - s.chunks_.begin()), static_cast<std::size_t>(entry - (*chunk)->begin())};
}

// Writers copy the snapshot's chunk list and the one chunk they change, and publish the result. Only the
// hub writes, so two writers never race; the write lock still orders the swap against readers.
void Registry::AddSocketClient(SocketClientPtr client) {
  auto current = snapshot();
  auto next = std::make_shared<Snapshot>(*current);
  const std::uint64_t seq = nextSeq_++;
  seqs_.emplace(client->Conn.get(), seq);
  const platform::http::WsRoute route = client->Conn ? client->Conn->route() : platform::http::WsRoute{};
  const std::uint32_t userKey = KeyOf(client->UserId), sessionKey = KeyOf(client->SessionId);
  Entry entry{std::move(client), {}, seq, route, userKey, sessionKey};
  if (next->chunks_.empty() || next->chunks_.back()->size() >= kChunkEntries) {
    auto chunk = std::make_shared<Chunk>();
    chunk->reserve(kChunkEntries);
    chunk->push_back(std::move(entry));
    next->chunks_.push_back(std::move(chunk));
  } else {
    auto chunk = std::make_shared<Chunk>();
    chunk->reserve(kChunkEntries);
    *chunk = *next->chunks_.back();
    chunk->push_back(std::move(entry));
    next->chunks_.back() = std::move(chunk);
  }
  ++next->size_;
  publish(std::move(next));
}

SocketClientPtr Registry::DeleteClientByConn(const WsConnectionPtr& conn) {
  const std::uint64_t seq = firstSeqOf(conn);
  if (seq == 0) return nullptr;
  for (auto [it, to] = seqs_.equal_range(conn.get()); it != to; ++it) {
    if (it->second == seq) {
      seqs_.erase(it);
      break;
    }
  }
  auto current = snapshot();
  auto next = std::make_shared<Snapshot>(*current);
  auto [c, at] = locate(*next, seq);
  const Chunk& was = *next->chunks_[c];
  SocketClientPtr removed = was[at].client;
  if (!was[at].SubscribedTopic.empty()) {
    auto topics = std::make_shared<Topics>(*next->topics_);
    uncountTopic(*topics, was[at].SubscribedTopic);
    next->topics_ = std::move(topics);
  }
  // The chunk without the entry, merged with its successor when both fit in one: neighbours always hold
  // more than kChunkEntries together, so there are never more than 2N / kChunkEntries + 1 chunks.
  auto chunk = std::make_shared<Chunk>();
  const bool merge = c + 1 < next->chunks_.size() && was.size() - 1 + next->chunks_[c + 1]->size() <= kChunkEntries;
  chunk->reserve(merge ? kChunkEntries : was.size() - 1);
  chunk->insert(chunk->end(), was.begin(), was.begin() + static_cast<std::ptrdiff_t>(at));
  chunk->insert(chunk->end(), was.begin() + static_cast<std::ptrdiff_t>(at) + 1, was.end());
  if (merge) {
    const Chunk& after = *next->chunks_[c + 1];
    chunk->insert(chunk->end(), after.begin(), after.end());
    next->chunks_.erase(next->chunks_.begin() + static_cast<std::ptrdiff_t>(c) + 1);
  }
  if (chunk->empty()) {
    next->chunks_.erase(next->chunks_.begin() + static_cast<std::ptrdiff_t>(c));
  } else {
    next->chunks_[c] = std::move(chunk);
  }
  --next->size_;
  publish(std::move(next));
  return removed;
}

bool Registry::SubscribeSocketClientToTopic(const WsConnectionPtr& conn, const std::string& topic) {
  const std::uint64_t seq = firstSeqOf(conn);
  if (seq == 0) return false;
  auto current = snapshot();
  auto next = std::make_shared<Snapshot>(*current);
  auto [c, at] = locate(*next, seq);
  auto chunk = std::make_shared<Chunk>(*next->chunks_[c]);
  Entry& entry = (*chunk)[at];
  logger::Info("Subscribing session %s to topic %s", entry.client->SessionId, topic);
  auto topics = std::make_shared<Topics>(*next->topics_);
  uncountTopic(*topics, entry.SubscribedTopic);
  countTopic(*topics, topic);
  entry.SubscribedTopic = topic;
  next->topics_ = std::move(topics);
  next->chunks_[c] = std::move(chunk);
  publish(std::move(next));
  return true;
}

}  // namespace socketclients
