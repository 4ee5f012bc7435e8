// The outbound queue of a WebSocket connection on its own: the bound and what each entry costs, the
// bytes that gathered writes of any size put on the wire, and what they report as written.
#include "platform/ws_outqueue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace platform::http::detail {
namespace {

using Payload = std::shared_ptr<const std::string>;

Payload text(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

// The bytes the iovecs of one gather hold, in order.
std::string bytesOf(const WsOutQueue::Gathered& g) {
  std::string out;
  for (int i = 0; i < g.count; ++i) out.append(static_cast<const char*>(g.iov[i].iov_base), g.iov[i].iov_len);
  return out;
}

// What a socket taking `chunks` bytes per write (the last chunk repeated) receives until the queue is
// empty, and the bytes of the writes that reported the answer or a close frame written.
struct Drained {
  using Range = std::pair<std::size_t, std::size_t>;  // [from, to) of the wire
  std::string wire;
  std::vector<Range> answerIn, closeIn;
  std::size_t frames = 0;  // data frames reported written
};
Drained drain(WsOutQueue& q, const std::vector<std::size_t>& chunks) {
  Drained d;
  for (std::size_t i = 0; !q.empty(); ++i) {
    WsOutQueue::Gathered g;
    q.gather(g);
    const std::string offered = bytesOf(g);
    EXPECT_FALSE(offered.empty());
    const std::size_t n = std::min(offered.size(), chunks[std::min(i, chunks.size() - 1)]);
    const Drained::Range range{d.wire.size(), d.wire.size() + n};
    d.wire += offered.substr(0, n);
    const auto written = q.consume(n);
    if (written.answer) d.answerIn.push_back(range);
    if (written.close) d.closeIn.push_back(range);
    d.frames += written.frames;
  }
  return d;
}

TEST(WsOutQueue, BoundCountsEveryPayloadPlusItsEntryCost) {
  constexpr std::size_t kCost = WsOutQueue::kEntryCost;
  struct Case {
    const char* name;
    std::size_t bound;
    std::vector<std::size_t> payloads;  // pushed in order
    std::vector<bool> accepted;
  };
  const std::vector<Case> cases = {
      {"empty frames cost their entry", 3 * kCost, {0, 0, 0, 0}, {true, true, true, false}},
      {"a frame that fills the bound exactly fits", 100 + kCost, {100, 0}, {true, false}},
      {"one byte over is refused and changes nothing", 100 + kCost - 1, {100, 0, 35}, {false, true, true}},
      {"a refused big frame leaves room for small ones", 2 * kCost + 10, {10, 11, 0}, {true, false, true}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    WsOutQueue q(tc.bound);
    std::size_t expectCost = 0;
    for (std::size_t i = 0; i < tc.payloads.size(); ++i) {
      EXPECT_EQ(q.pushData(ws::kText, text(std::string(tc.payloads[i], 'x'))), tc.accepted[i]) << "push " << i;
      if (tc.accepted[i]) expectCost += tc.payloads[i] + kCost;
      EXPECT_EQ(q.cost(), expectCost) << "push " << i;
    }
  }
}

TEST(WsOutQueue, CloseAndAnswerPassAFullQueueAndCostNothing) {
  WsOutQueue q(WsOutQueue::kEntryCost);
  q.pushAnswer("HTTP/1.1 101 Switching Protocols\r\n\r\n");
  ASSERT_TRUE(q.pushData(ws::kText, text("")));
  ASSERT_FALSE(q.pushData(ws::kPong, text("")));
  q.pushClose(text("\x03\xE8"));
  EXPECT_EQ(q.cost(), WsOutQueue::kEntryCost);
  const auto d = drain(q, {1 << 20});
  EXPECT_EQ(d.wire, "HTTP/1.1 101 Switching Protocols\r\n\r\n" + std::string("\x81\x00\x88\x02\x03\xE8", 6));
  EXPECT_EQ(q.cost(), 0u);
}

TEST(WsOutQueue, WrittenBytesGiveTheBoundBackOnlyWhenAnEntryIsComplete) {
  WsOutQueue q(2 * (10 + WsOutQueue::kEntryCost));
  ASSERT_TRUE(q.pushData(ws::kText, text(std::string(10, 'a'))));
  ASSERT_TRUE(q.pushData(ws::kText, text(std::string(10, 'b'))));
  ASSERT_FALSE(q.pushData(ws::kText, text("")));
  // Eleven of the first frame's twelve bytes: it still counts.
  q.consume(11);
  EXPECT_FALSE(q.pushData(ws::kText, text("")));
  q.consume(1);
  EXPECT_EQ(q.cost(), 10 + WsOutQueue::kEntryCost);
  EXPECT_TRUE(q.pushData(ws::kText, text("")));
}

TEST(WsOutQueue, PartialWritesOfAnySizePutTheFramesOnTheWireInOrder) {
  const std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n";
  const std::string big(200, 'z');
  const std::string expected = answer + "\x81\x05hello" + std::string("\x81\x7E\x00\xC8", 4) + big +
                               std::string("\x81\x00", 2) + std::string("\x8A\x01p", 3) +
                               std::string("\x88\x02\x03\xE8", 4);
  const std::size_t answerEnd = answer.size();
  auto fill = [&](WsOutQueue& q) {
    q.pushAnswer(answer);
    ASSERT_TRUE(q.pushData(ws::kText, text("hello")));
    ASSERT_TRUE(q.pushData(ws::kText, text(big)));
    ASSERT_TRUE(q.pushData(ws::kText, nullptr));  // no payload: an empty frame
    ASSERT_TRUE(q.pushData(ws::kPong, text("p")));
    q.pushClose(text("\x03\xE8"));
  };
  std::mt19937 rng(7);
  std::vector<std::size_t> random;
  for (int i = 0; i < 64; ++i) random.push_back(1 + rng() % 40);
  struct Case {
    const char* name;
    std::vector<std::size_t> chunks;
  };
  const std::vector<Case> cases = {
      {"all at once", {1 << 20}},
      {"byte by byte", {1}},
      {"the answer but one byte, then inside the long header", {answerEnd - 1, 1, 7, 2, 1 << 20}},
      {"ending exactly on entry edges", {answerEnd, 7, 204, 2, 3, 4}},
      {"random sizes", random},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    WsOutQueue q(1 << 20);
    fill(q);
    EXPECT_TRUE(q.answerPending());
    const auto d = drain(q, tc.chunks);
    EXPECT_EQ(d.wire, expected);
    // Each is reported once, by the write that took its last byte.
    ASSERT_EQ(d.answerIn.size(), 1u);
    EXPECT_LT(d.answerIn[0].first, answerEnd);
    EXPECT_GE(d.answerIn[0].second, answerEnd);
    ASSERT_EQ(d.closeIn.size(), 1u);
    EXPECT_EQ(d.closeIn[0].second, expected.size());
    EXPECT_EQ(d.frames, 4u);  // the four data frames, not the answer or the close frame
    EXPECT_FALSE(q.answerPending());
    EXPECT_EQ(q.cost(), 0u);
  }
}

TEST(WsOutQueue, TheAnswerIsPendingUntilItsLastByteIsWritten) {
  WsOutQueue q(1 << 20);
  q.pushAnswer("HTTP/1.1 400 Bad Request\r\n\r\n");
  ASSERT_TRUE(q.pushData(ws::kText, text("x")));
  EXPECT_TRUE(q.answerPending());
  EXPECT_FALSE(q.consume(27).answer);
  EXPECT_TRUE(q.answerPending());
  EXPECT_TRUE(q.consume(1).answer);
  EXPECT_FALSE(q.answerPending());
}

TEST(WsOutQueue, CloseIsWrittenOnlyAfterEverythingQueuedBeforeIt) {
  WsOutQueue q(1 << 20);
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(q.pushData(ws::kText, text(std::string(1000, 'a'))));
  q.pushClose(text(""));
  std::size_t total = 0, closeAt = 0;
  while (!q.empty()) {
    WsOutQueue::Gathered g;
    q.gather(g);
    const std::size_t n = bytesOf(g).size();
    // A gathered write ends with the close frame's two bytes only when nothing is left before it.
    total += n;
    if (q.consume(n).close) closeAt = total;
  }
  EXPECT_EQ(total, 300u * (4 + 1000) + 2);
  EXPECT_EQ(closeAt, total);
}

TEST(WsOutQueue, GatherFillsAtMostItsIovecsAndCopiesTheHeaders) {
  WsOutQueue q(64u << 20);
  std::string expected;
  for (int i = 0; i < 200; ++i) {
    const std::string p = "frame " + std::to_string(i);
    ASSERT_TRUE(q.pushData(ws::kText, text(p)));
    expected += std::string{'\x81', static_cast<char>(p.size())} + p;
  }
  WsOutQueue::Gathered g;
  q.gather(g);
  ASSERT_EQ(g.count, WsOutQueue::kMaxIov);  // 64 frames, header and payload each
  const std::string first = bytesOf(g);
  EXPECT_EQ(first, expected.substr(0, first.size()));
  // Senders may append while the write runs: the array of entries moves, the gathered bytes must not.
  for (int i = 0; i < 5000; ++i) ASSERT_TRUE(q.pushData(ws::kText, text("later")));
  EXPECT_EQ(bytesOf(g), first);
  q.consume(first.size());
  q.gather(g);
  EXPECT_EQ(bytesOf(g).substr(0, 10), "\x81\x08" "frame 64");

  // Frames without payload take one iovec each, and each has a header of its own to copy.
  WsOutQueue empties(64u << 20);
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(empties.pushData(ws::kText, text("")));
  empties.gather(g);
  EXPECT_LE(g.count, WsOutQueue::kMaxIov);
  EXPECT_GE(g.count, WsOutQueue::kMaxIov - 1);
  std::string headers;
  for (int i = 0; i < g.count; ++i) headers += std::string("\x81\x00", 2);
  EXPECT_EQ(bytesOf(g), headers);
}

TEST(WsOutQueue, ClearDropsEverything) {
  WsOutQueue q(1 << 20);
  q.pushAnswer("HTTP/1.1 101 Switching Protocols\r\n\r\n");
  ASSERT_TRUE(q.pushData(ws::kText, text("hello")));
  q.pushClose(text(""));
  q.consume(5);
  q.clear();
  EXPECT_TRUE(q.empty());
  EXPECT_FALSE(q.answerPending());
  EXPECT_EQ(q.cost(), 0u);
  WsOutQueue::Gathered g;
  q.gather(g);
  EXPECT_EQ(g.count, 0);
}

}  // namespace
}  // namespace platform::http::detail
