#include "platform/wsproto.hpp"

#include <gtest/gtest.h>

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
    // The same bytes arriving one at a time: nothing is taken before its frame is complete.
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
