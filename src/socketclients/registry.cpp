#include "socketclients/registry.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include "base/log.hpp"
#include "base/protocol.hpp"

namespace socketclients {
namespace {

using TopicCounts = std::vector<std::pair<std::string, std::size_t>>;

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
  auto it = findTopic(topics, topic);
  if (it == topics.end() || !std::string_view(it->first).starts_with(topic)) return false;
  if (TopicMatches(it->first, topic)) return true;
  std::string withSlash(topic);
  withSlash += '/';
  it = findTopic(topics, withSlash);
  return it != topics.end() && TopicMatches(it->first, topic);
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

// Writers copy the current snapshot, change the copy and publish it. Only the hub writes, so two writers
// never race; the write lock still orders the swap against readers.
void Registry::AddSocketClient(SocketClientPtr client) {
  auto next = std::make_shared<Snapshot>(*snapshot());
  next->entries.push_back(Entry{std::move(client), {}});
  publish(std::move(next));
}

SocketClientPtr Registry::DeleteClientByConn(const WsConnectionPtr& conn) {
  auto current = snapshot();
  const auto& entries = current->entries;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].client->Conn != conn) continue;
    auto next = std::make_shared<Snapshot>();
    next->entries.reserve(entries.size() - 1);
    next->entries.insert(next->entries.end(), entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(i));
    next->entries.insert(next->entries.end(), entries.begin() + static_cast<std::ptrdiff_t>(i) + 1, entries.end());
    next->topics = current->topics;
    uncountTopic(next->topics, entries[i].SubscribedTopic);
    SocketClientPtr removed = entries[i].client;
    publish(std::move(next));
    return removed;
  }
  return nullptr;
}

bool Registry::SubscribeSocketClientToTopic(const WsConnectionPtr& conn, const std::string& topic) {
  auto current = snapshot();
  for (std::size_t i = 0; i < current->entries.size(); ++i) {
    if (current->entries[i].client->Conn != conn) continue;
    logger::Info("Subscribing session %s to topic %s", current->entries[i].client->SessionId, topic);
    auto next = std::make_shared<Snapshot>(*current);
    uncountTopic(next->topics, next->entries[i].SubscribedTopic);
    countTopic(next->topics, topic);
    next->entries[i].SubscribedTopic = topic;
    publish(std::move(next));
    return true;
  }
  return false;
}

}  // namespace socketclients
