#include "platform/wsproto.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/utf8.hpp"

namespace platform::ws {
namespace {

// A client frame: masked, with the length in its shortest form unless `len` forces a field width.
std::string clientFrame(int first, std::string_view payload, bool masked = true, int lenField = 0) {
  std::string f;
  f.push_back(static_cast<char>(first));
  const char maskBit = masked ? static_cast<char>(0x80) : 0;
  const std::size_t n = payload.size();
  if ((n < 126 && lenField == 0) || lenField == 7) {
    f.push_back(static_cast<char>(maskBit | n));
  } else if ((n <= 0xFFFF && lenField == 0) || lenField == 16) {
    f.push_back(static_cast<char>(maskBit | 126));
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n & 0xff));
  } else {
    f.push_back(static_cast<char>(maskBit | 127));
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((static_cast<std::uint64_t>(n) >> (8 * i)) & 0xff));
  }
  const char mask[4] = {0x37, static_cast<char>(0xfa), 0x21, 0x3d};
  if (masked) f.append(mask, 4);
  for (std::size_t i = 0; i < n; ++i) f.push_back(masked ? static_cast<char>(payload[i] ^ mask[i % 4]) : payload[i]);
  return f;
}

std::string text(std::string_view p) { return clientFrame(0x81, p); }

// Every event the reader finds in `data`, fed whole.
std::vector<Event> readAll(FrameReader& reader, std::string data) {
  std::vector<Event> out;
  for (;;) {
    std::size_t used = 0;
    Event e = reader.next(data, used);
    data.erase(0, used);
    if (e.kind == Event::Kind::NeedMore) return out;
    out.push_back(std::move(e));
    if (out.back().kind == Event::Kind::Error) return out;
  }
}

TEST(WsHandshake, AcceptKeyAndClientKeys) {
  EXPECT_EQ(AcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_TRUE(ValidClientKey("dGhlIHNhbXBsZSBub25jZQ=="));
  for (const char* bad : {"", "dGhlIHNhbXBsZSBub25jZQ", "dGhlIHNhbXBsZSBub25jZQ=", "dGhlIHNhbXBsZSBub25jZR==",
                          "dGhlIHNhbXBsZSBub25j*Q==", "dGhlIHNhbXBsZSBub25jZQ==x"}) {
    EXPECT_FALSE(ValidClientKey(bad)) << bad;
  }
}

TEST(WsHeader, UsesTheShortestLengthField) {
  struct Case {
    std::uint64_t size;
    std::string header;
  } cases[] = {
      {0, std::string("\x81\x00", 2)},
      {125, "\x81\x7d"},
      {126, std::string("\x81\x7e\x00\x7e", 4)},
      {65535, "\x81\x7e\xff\xff"},
      {65536, std::string("\x81\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
  };
  for (const auto& c : cases) {
    std::uint8_t out[kMaxHeaderSize];
    const std::size_t n = EncodeHeader(kText, c.size, out);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n), c.header) << c.size;
  }
}

TEST(WsUtf8, AcceptsWellFormedAndRefusesTheRest) {
  EXPECT_TRUE(structs::IsValidUtf8(""));
  EXPECT_TRUE(structs::IsValidUtf8("{\"Cmd\":23,\"Body\":{\"topic\":\"/users\"}} long enough for the wide path"));
  EXPECT_TRUE(structs::IsValidUtf8("Gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf"));
  for (const char* bad : {"\x80", "abc\xc3", "\xc0\x80", "\xc1\xbf", "\xe0\x80\x80", "\xed\xa0\x80",
                          "\xf0\x80\x80\x80", "\xf4\x90\x80\x80", "\xf5\x80\x80\x80", "\xe2\x82", "\xe2\x28\xac",
                          "12345678\xff"}) {
    EXPECT_FALSE(structs::IsValidUtf8(bad)) << bad;
  }
}

TEST(WsReader, WholeSplitAndFragmentedMessages) {
  const std::string big(70000, 'x');
  const std::string stream = text("hello") + clientFrame(0x82, "\x01\x02") + text(big) +
                             // "ab" + ping + "cd" + "ef": one text message with a ping between fragments
                             clientFrame(0x01, "ab") + clientFrame(0x89, "p") + clientFrame(0x00, "cd") +
                             clientFrame(0x80, "ef") + clientFrame(0x8a, "") + clientFrame(0x88, "\x03\xe8" "bye");
  auto expectEvents = [&](const std::vector<Event>& events) {
    ASSERT_EQ(events.size(), 7u);
    EXPECT_EQ(events[0].kind, Event::Kind::Text);
    EXPECT_EQ(events[0].payload, "hello");
    EXPECT_EQ(events[1].kind, Event::Kind::Binary);
    EXPECT_EQ(events[1].payload, "\x01\x02");
    EXPECT_EQ(events[2].payload, big);
    EXPECT_EQ(events[3].kind, Event::Kind::Ping);
    EXPECT_EQ(events[3].payload, "p");
    EXPECT_EQ(events[4].kind, Event::Kind::Text);
    EXPECT_EQ(events[4].payload, "abcdef");
    EXPECT_EQ(events[5].kind, Event::Kind::Pong);
    EXPECT_EQ(events[6].kind, Event::Kind::Close);
    EXPECT_EQ(events[6].closeCode, 1000);
    EXPECT_EQ(events[6].payload, "bye");
  };
  {
    FrameReader reader(1 << 20);
    expectEvents(readAll(reader, stream));
  }
  {
    // The same bytes arriving one at a time: payloads are taken as they come, and the events are the
    // same.
    FrameReader reader(1 << 20);
    std::vector<Event> events;
    std::string pending;
    for (char c : stream) {
      pending.push_back(c);
      for (;;) {
        std::size_t used = 0;
        Event e = reader.next(pending, used);
        pending.erase(0, used);
        if (e.kind == Event::Kind::NeedMore) break;
        events.push_back(std::move(e));
      }
    }
    EXPECT_TRUE(pending.empty());
    expectEvents(events);
  }
}

TEST(WsReader, CloseWithoutPayloadIsNoStatus) {
  FrameReader reader(1024);
  auto events = readAll(reader, clientFrame(0x88, ""));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, Event::Kind::Close);
  EXPECT_EQ(events[0].closeCode, 1005);
}

TEST(WsReader, ProtocolViolationsEndReading) {
  struct Case {
    const char* what;
    std::string bytes;
    int code;
  } cases[] = {
      {"unmasked", clientFrame(0x81, "hi", false), kCloseProtocolError},
      {"reserved bit", clientFrame(0xC1, "hi"), kCloseProtocolError},
      {"unknown data opcode", clientFrame(0x83, "hi"), kCloseProtocolError},
      {"unknown control opcode", clientFrame(0x8B, ""), kCloseProtocolError},
      {"fragmented ping", clientFrame(0x09, "p"), kCloseProtocolError},
      {"long ping", clientFrame(0x89, std::string(126, 'p')), kCloseProtocolError},
      {"continuation first", clientFrame(0x80, "x"), kCloseProtocolError},
      {"text inside a fragmented text", clientFrame(0x01, "a") + text("b"), kCloseProtocolError},
      {"length not shortest", clientFrame(0x81, "hi", true, 16), kCloseProtocolError},
      {"close of one byte", clientFrame(0x88, "\x03"), kCloseProtocolError},
      {"close code 1005", clientFrame(0x88, "\x03\xed"), kCloseProtocolError},
      {"close code 999", clientFrame(0x88, "\x03\xe7"), kCloseProtocolError},
      {"close reason not UTF-8", clientFrame(0x88, "\x03\xe8\xff"), kCloseInvalidPayload},
      {"text not UTF-8", text("\xc3\x28"), kCloseInvalidPayload},
      {"fragmented text not UTF-8", clientFrame(0x01, "\xe2\x82") + clientFrame(0x80, "\x28"), kCloseInvalidPayload},
      {"message over the limit", text(std::string(65, 'x')), kCloseTooBig},
      {"fragments over the limit", clientFrame(0x01, std::string(40, 'x')) + clientFrame(0x80, std::string(40, 'x')),
       kCloseTooBig},
  };
  for (const auto& c : cases) {
    FrameReader reader(64);
    auto events = readAll(reader, c.bytes);
    ASSERT_FALSE(events.empty()) << c.what;
    EXPECT_EQ(events.back().kind, Event::Kind::Error) << c.what;
    EXPECT_EQ(events.back().closeCode, c.code) << c.what;
    // Nothing after the error is read.
    std::size_t used = 1;
    EXPECT_EQ(reader.next(text("later"), used).kind, Event::Kind::NeedMore) << c.what;
    EXPECT_EQ(used, 0u) << c.what;
  }
}

TEST(WsReader, RefusesAnOversizedMessageFromItsHeaderAlone) {
  FrameReader reader(1024);
  std::string header = clientFrame(0x81, std::string(1 << 20, 'x')).substr(0, 10);
  std::size_t used = 0;
  EXPECT_EQ(reader.next(header, used).kind, Event::Kind::Error);
}

// A frame header of a masked client frame that announces `size` payload bytes (the payload follows
// masked with {0, 0, 0, 0}, that is as it is).
std::string headerOf(int first, std::uint64_t size) {
  std::string f;
  f.push_back(static_cast<char>(first));
  if (size < 126) {
    f.push_back(static_cast<char>(0x80 | size));
  } else if (size <= 0xFFFF) {
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>(size >> 8));
    f.push_back(static_cast<char>(size & 0xff));
  } else {
    f.push_back(static_cast<char>(0x80 | 127));
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((size >> (8 * i)) & 0xff));
  }
  f.append(4, '\0');
  return f;
}

// The limit counts every fragment of a message, control frames between them not included, and is
// checked from the header of the frame that would pass it: its payload need not arrive.
TEST(WsReader, MessageLimitCountsAllFragments) {
  constexpr std::size_t kLimit = 1u << 20;
  const std::string half(kLimit / 2, 'h');
  struct Case {
    const char* what;
    std::string bytes;
    std::size_t textSize;  // 0: refused with 1009
  } cases[] = {
      {"one frame of exactly the limit", text(std::string(kLimit, 'x')), kLimit},
      {"one frame over it", headerOf(0x81, kLimit + 1), 0},
      {"fragments of exactly the limit, a ping between",
       clientFrame(0x01, half) + clientFrame(0x89, "ping") + clientFrame(0x00, "") + clientFrame(0x80, half), kLimit},
      {"fragments one byte over it", clientFrame(0x01, half) + clientFrame(0x00, half) + headerOf(0x80, 1), 0},
      {"a last empty fragment after the limit", clientFrame(0x01, half + half) + clientFrame(0x80, ""), kLimit},
      {"a huge fragment after a small one", clientFrame(0x02, "ab") + headerOf(0x80, std::uint64_t{1} << 40), 0},
  };
  for (const auto& c : cases) {
    FrameReader reader(kLimit);
    auto events = readAll(reader, c.bytes);
    ASSERT_FALSE(events.empty()) << c.what;
    const Event& last = events.back();
    if (c.textSize == 0) {
      EXPECT_EQ(last.kind, Event::Kind::Error) << c.what;
      EXPECT_EQ(last.closeCode, kCloseTooBig) << c.what;
    } else {
      EXPECT_NE(last.kind, Event::Kind::Error) << c.what;
      EXPECT_EQ(last.payload.size(), c.textSize) << c.what;
    }
  }
}

// What unfinished messages hold is counted in the shared HeldBytes from each frame's header on, and
// given back whichever way the message goes.
TEST(WsReader, HeldBytesAreCountedFromTheHeaderAndAlwaysGivenBack) {
  auto held = std::make_shared<HeldBytes>(1000);
  const std::string first = clientFrame(0x01, std::string(300, 'a'));
  const std::string partial = headerOf(0x81, 400) + std::string(10, 'b');  // 390 bytes still to come

  struct Case {
    const char* what;
    std::function<void(std::unique_ptr<FrameReader>&)> end;
  } cases[] = {
      {"the message completes",
       [](auto& r) {
         std::size_t used = 0;
         EXPECT_EQ(r->next(clientFrame(0x80, "z"), used).kind, Event::Kind::Text);
       }},
      {"it is discarded", [](auto& r) { r->discard(); }},
      {"the reader goes", [](auto& r) { r.reset(); }},
      {"a protocol error", [](auto& r) { readAll(*r, clientFrame(0x81, "x", false)); }},
      {"the message passes its limit", [](auto& r) { readAll(*r, headerOf(0x80, 1u << 20)); }},
  };
  for (const auto& c : cases) {
    auto a = std::make_unique<FrameReader>(1u << 20, held);
    FrameReader b(1u << 20, held);
    std::size_t used = 0;
    EXPECT_EQ(a->next(first, used).kind, Event::Kind::NeedMore) << c.what;
    EXPECT_EQ(used, first.size()) << c.what;
    EXPECT_EQ(held->held(), 300u) << c.what;
    // A frame whose payload has not all arrived counts with its full length, from its header on.
    EXPECT_EQ(b.next(partial, used).kind, Event::Kind::NeedMore) << c.what;
    EXPECT_EQ(used, partial.size()) << c.what;
    EXPECT_TRUE(b.midMessage()) << c.what;
    EXPECT_EQ(held->held(), 700u) << c.what;
    // A third message that would pass the cap is refused from its header, with 1008; the others keep
    // theirs.
    FrameReader over(1u << 20, held);
    auto refused = readAll(over, headerOf(0x01, 301));
    ASSERT_EQ(refused.size(), 1u) << c.what;
    EXPECT_EQ(refused[0].closeCode, kClosePolicyViolation) << c.what;
    EXPECT_EQ(held->held(), 700u) << c.what;
    c.end(a);
    EXPECT_EQ(held->held(), 400u) << c.what;
    // The other reader, unaffected, completes its message and gives its bytes back.
    auto done = readAll(b, std::string(390, 'b'));
    ASSERT_EQ(done.size(), 1u) << c.what;
    EXPECT_EQ(done[0].payload, std::string(400, 'b')) << c.what;
    EXPECT_EQ(held->held(), 0u) << c.what;
  }
}

// Many small fragments: the room held grows geometrically (linear copying), never past the limit,
// and the count follows it exactly.
TEST(WsReader, SmallFragmentsGrowTheRoomWithinTheLimit) {
  auto held = std::make_shared<HeldBytes>(1u << 30);
  FrameReader reader(100000, held);
  std::string fragments = clientFrame(0x01, "");
  for (int i = 0; i < 9999; ++i) fragments += clientFrame(0x00, "0123456789");
  std::size_t used = 0;
  EXPECT_EQ(reader.next(fragments, used).kind, Event::Kind::NeedMore);
  EXPECT_EQ(reader.heldBytes(), held->held());
  EXPECT_GE(held->held(), 99990u);
  EXPECT_LE(held->held(), 100000u);
  auto events = readAll(reader, clientFrame(0x80, "0123456789"));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload.size(), 100000u);
  EXPECT_EQ(held->held(), 0u);
}

// A discarding reader takes every byte as it arrives, keeps none, refuses no size and reports only
// the peer's close frame.
TEST(WsReader, DiscardingKeepsNothingAndFindsTheCloseFrame) {
  auto held = std::make_shared<HeldBytes>(1000);
  FrameReader reader(1024, held);
  reader.discard();
  const std::string stream = text("hello") + clientFrame(0x89, "ping") + clientFrame(0x01, "ab") +
                             headerOf(0x00, 3u << 20) + std::string(3u << 20, 'x') + clientFrame(0x8a, "") +
                             headerOf(0x80, 5000) + std::string(5000, 'y') + headerOf(0x82, 70000) +
                             std::string(70000, 'z') + clientFrame(0x88, "\x0f\xa1");
  std::vector<Event> events;
  std::string pending;
  for (std::size_t at = 0; at < stream.size(); at += 4096) {
    pending.append(stream, at, 4096);
    for (;;) {
      std::size_t used = 0;
      Event e = reader.next(pending, used);
      pending.erase(0, used);
      // What the caller keeps between reads is at most an unfinished header or control frame.
      ASSERT_LT(pending.size(), 14u + 125u);
      ASSERT_EQ(held->held(), 0u);
      ASSERT_FALSE(reader.midMessage());
      if (e.kind == Event::Kind::NeedMore) break;
      events.push_back(std::move(e));
    }
  }
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, Event::Kind::Close);
  EXPECT_EQ(events[0].closeCode, 4001);
  // Frames are still checked: a broken one ends reading.
  FrameReader broken(1024);
  broken.discard();
  auto failed = readAll(broken, clientFrame(0x80, "continuation without a message"));
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].closeCode, kCloseProtocolError);
}

// Damaged streams in pieces of random size: the reader never takes more than it was given, never
// reports a message over its limit, and stops for good after an error.
TEST(WsReader, SurvivesDamagedStreams) {
  std::mt19937 rng(20261222);
  const std::string valid = text("hello") + clientFrame(0x01, "ab") + clientFrame(0x89, "p") +
                            clientFrame(0x80, "cd") + text(std::string(300, 'y')) + clientFrame(0x88, "\x03\xe8");
  for (int round = 0; round < 3000; ++round) {
    std::string data = valid;
    const int flips = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < flips; ++i) data[rng() % data.size()] = static_cast<char>(rng() & 0xff);
    if (rng() % 4 == 0) data.resize(rng() % data.size());
    FrameReader reader(256);
    std::string pending;
    std::size_t at = 0;
    bool failed = false;
    while (at < data.size()) {
      const std::size_t piece = 1 + rng() % 64;
      pending.append(data, at, piece);
      at += piece;
      for (;;) {
        std::size_t used = 0;
        Event e = reader.next(pending, used);
        ASSERT_LE(used, pending.size());
        pending.erase(0, used);
        if (failed) ASSERT_EQ(e.kind, Event::Kind::NeedMore);
        if (e.kind == Event::Kind::NeedMore) break;
        if (e.kind == Event::Kind::Error) failed = true;
        if (e.kind == Event::Kind::Text || e.kind == Event::Kind::Binary) ASSERT_LE(e.payload.size(), 256u);
        if (e.kind == Event::Kind::Text) ASSERT_TRUE(structs::IsValidUtf8(e.payload));
      }
    }
  }
}

}  // namespace
}  // namespace platform::ws
