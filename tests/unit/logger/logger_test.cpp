/*
 * These tests pin down the logger's text and its delivery of log lines over HTTP. Formatting is
 * checked against tables. The console tests install a writer that collects lines in memory, and
 * the shipping tests reuse that fixture: they point the configured log manager URL at a local
 * server and judge each send by the console line that follows it. Configuration and logger
 * settings are global, so the fixture restores the configuration and the writer, and tests that
 * change the shipper limits reset them.
 */
#include "modules/logger/logger.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "logger/fake_http_server.hpp"
#include "modules/config/config.hpp"

namespace {

using testing_support::FakeHttpServer;

// ---- formatting ------------------------------------------------------------------------------------

struct FormatCase {
  const char* format;
  std::vector<std::string> args;
  // nullptr means that the call only has to return; its text is not compared.
  const char* want;
};

TEST(FormatArgs, Table) {
  // Bad formats still produce text: a verb without an argument gives MISSING, a percent sign
  // without a usable verb gives NOVERB, and leftover arguments are gathered in one EXTRA. Width
  // and precision count characters, not bytes, so %.2s keeps two of three two-byte letters. Zero
  // padding goes after the sign: -42 under %05d becomes -0042.
  const FormatCase cases[] = {
      {"User %s has logged in", {"u1"}, "User u1 has logged in"},
      {"%s changed %v by %d", {"a", "[1,2]", "-3"}, "a changed [1,2] by -3"},
      {"100%% done", {}, "100% done"},
      {"no verbs", {}, "no verbs"},
      {"", {}, ""},
      {"%s and %s", {"one"}, "one and %!s(MISSING)"},
      {"%d", {}, "%!d(MISSING)"},
      {"trailing %", {}, "trailing %!(NOVERB)"},
      {"trailing %-5", {"x"}, "trailing %!(NOVERB)%!(EXTRA x)"},
      {"%s", {"a", "b", "c"}, "a%!(EXTRA b, c)"},
      {"%x and %q", {"ab", "cd"}, "ab and cd"},  // other verbs take their argument as text
      {"%!", {}, "%!!(NOVERB)"},
      {"%\xc3\xa9", {}, "%!\xc3\xa9(NOVERB)"},
      {"[%5s|%-5s|%05d|%05d|%.2s]", {"ab", "cd", "42", "-42", "\xc3\xa9\xc3\xa9\xc3\xa9"},
       "[   ab|cd   |00042|-0042|\xc3\xa9\xc3\xa9]"},
      {"%99999999999999999999s", {"x"}, nullptr},  // huge width: bounded, no crash
      {"%s", {std::string("a\0b", 3)}, nullptr},
  };
  for (const auto& c : cases) {
    const std::string got = logger::FormatArgs(c.format, c.args);
    if (c.want) {
      EXPECT_EQ(got, c.want) << "format: " << c.format;
    }
  }
  // Kept out of the table's comparison because a const char* would end at the NUL byte; the
  // std::string of length 3 shows that the byte survives.
  EXPECT_EQ(logger::FormatArgs("%s", {std::string("a\0b", 3)}), std::string("a\0b", 3));
  EXPECT_EQ(logger::Sprintf("%s=%v %d %v", "k", true, 7, 0.5), "k=true 7 0.5");
}

TEST(ArgText, DoubleInShortestForm) {
  // Exponent form is expected from a decimal exponent of 6 upwards and of -5 downwards, so 123456
  // and 0.0001 stay plain while 1e6 and 0.00001 do not. The exponent has at least two digits. 0.1
  // + 0.2 needs 17 digits to read back as the same double.
  const std::pair<double, const char*> cases[] = {
      {5, "5"},
      {-1.5, "-1.5"},
      {0.25, "0.25"},
      {0.1 + 0.2, "0.30000000000000004"},
      {100, "100"},
      {123456, "123456"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1.5e-7, "1.5e-07"},
      {3e100, "3e+100"},
      {0, "0"},
      {-0.0, "-0"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(logger::ArgText(value), want) << want;
}

// ---- console ---------------------------------------------------------------------------------------

class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = config::Cfg;
    // Lines may arrive from a sending thread while the test polls lines(), hence the lock. The
    // view is copied because its characters belong to the caller.
    logger::SetConsoleWriter([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  void TearDown() override {
    // The writer captures this, so it has to be removed before the fixture is destroyed. The
    // logger is initialised again only once the saved configuration is back.
    logger::SetConsoleWriter({});
    config::Cfg = saved_;
    logger::InitLogger();
  }
  void configure(bool debug, bool colorized) {
    config::Cfg.Debug = debug;
    config::Cfg.ColorizedOutput = colorized;
    logger::InitLogger();
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Waits (at most 10 s) until `count` lines were written; returns them.
  std::vector<std::string> waitForLines(std::size_t count) {
    // Running out of time is not reported here: the caller gets what has arrived and must check
    // the size itself.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (lines().size() < count && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return lines();
  }
  // The ordered JSON type keeps keys as written, which the key order check and the dump()
  // comparisons need.
  static nlohmann::ordered_json parse(const std::string& line) {
    EXPECT_TRUE(line.ends_with("\n")) << line;
    return nlohmann::ordered_json::parse(line);
  }

  config::Config saved_;
  std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
};

TEST_F(ConsoleTest, JsonLinesHaveLevelTimeMessageInOrderAndValidUtf8) {
  configure(false, false);
  const auto before = std::time(nullptr);
  // The argument holds a newline, the byte 0xFF, which is never valid UTF-8, and the control byte
  // 0x01. Newline and control byte must survive the JSON round trip, while 0xFF comes back as
  // U+FFFD, the bytes EF BF BD.
  logger::Info("say \"%s\"", "hi\n\xff\x01");
  logger::Error("e");
  logger::Debug("dropped");

  // Read without waiting: the lines must be written by the time Info and Error return.
  const auto got = lines();
  ASSERT_EQ(got.size(), 2u);
  const auto j = parse(got[0]);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"level", "time", "message"}));
  EXPECT_EQ(j["level"], "info");
  ASSERT_TRUE(j["time"].is_number_integer());
  EXPECT_GE(j["time"].get<std::int64_t>(), before);
  EXPECT_LE(j["time"].get<std::int64_t>(), std::time(nullptr));
  EXPECT_EQ(j["message"], "say \"hi\n\xEF\xBF\xBD\x01\"");
  EXPECT_EQ(parse(got[1])["level"], "error");
}

TEST_F(ConsoleTest, DebugOnlyWhenEnabledAndColouredForm) {
  configure(true, false);
  logger::Debug("visible %d", 1);
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_EQ(parse(lines()[0])["level"], "debug");

  configure(false, true);
  logger::Debug("hidden");
  logger::Info("hello %s", "there");
  logger::Error("bad");
  // Lines are not cleared between configurations, so index 0 is still the first debug line and the
  // coloured ones start at 1.
  const auto got = lines();
  ASSERT_EQ(got.size(), 3u);
  // The escape codes are grey for the time, green for the level and a reset after each.
  // regex_match must cover the whole line, including its newline.
  const std::regex info("\x1b\\[90m\\d\\d:\\d\\d:\\d\\d\x1b\\[0m \x1b\\[32mINF\x1b\\[0m hello there\n");
  EXPECT_TRUE(std::regex_match(got[1], info)) << got[1];
  EXPECT_NE(got[2].find("ERR\x1b[0m bad\n"), std::string::npos) << got[2];
}

TEST(GetTime, ShapeIsTimeThenDate) {
  // Seconds may go past 59 to leave room for a leap second, and the trailing space is part of the
  // value.
  const std::string t = logger::getTime();
  EXPECT_TRUE(std::regex_match(t, std::regex(R"(([01]\d|2[0-3]):[0-5]\d:[0-6]\d (0[1-9]|[12]\d|3[01])-(0[1-9]|1[0-2])-\d{4} )")))
      << t;
}

// ---- shipping --------------------------------------------------------------------------------------

using ShippingTest = ConsoleTest;

// Group 1 is the log type, group 2 the message as it stands inside the JSON string, still escaped.
// That is why the quotes around 2.5 are expected with backslashes.
const std::regex kShippedBody(
    R"re(\{"Type":"(system|grouptasks)","Logs":\["I \d\d:\d\d:\d\d \d\d-\d\d-\d{4} (.*)"\]\})re");

TEST_F(ShippingTest, OnePostPerLineWithExactBodyAndAnswerLogged) {
  configure(false, false);
  FakeHttpServer server(201, "stored \xff");
  config::Cfg.LogManagerServerUrl = server.url();

  logger::AddSystemLog("User %s has logged in", "5b1e0c9a");
  logger::AddGroupTasksLog("Task %s \"%v\"", "t1", 2.5);

  // A console line follows the end of a request, so two lines mean that the server has recorded
  // both.
  const auto got = waitForLines(2);
  ASSERT_EQ(got.size(), 2u);
  for (const auto& line : got) {
    EXPECT_EQ(parse(line)["message"], "Log manager request, code: 201, body: stored \xEF\xBF\xBD");
    EXPECT_EQ(line.find("logged in"), std::string::npos);  // shipped text never reaches the console
  }
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The requests may arrive in either order. Descending by body puts "system" before "grouptasks",
  // as the text before the type is the same.
  std::sort(requests.begin(), requests.end(), [](auto& a, auto& b) { return a.body > b.body; });
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/v1/log");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
  }
  std::smatch m;
  ASSERT_TRUE(std::regex_match(requests[0].body, m, kShippedBody)) << requests[0].body;
  EXPECT_EQ(m[1], "system");
  EXPECT_EQ(m[2], "User 5b1e0c9a has logged in");
  ASSERT_TRUE(std::regex_match(requests[1].body, m, kShippedBody)) << requests[1].body;
  EXPECT_EQ(m[1], "grouptasks");
  EXPECT_EQ(m[2], R"(Task t1 \"2.5\")");
}

TEST_F(ShippingTest, NoAnswerOrNoUrlGivesCodeZeroAndBadUrlAParseError) {
  configure(false, false);
  // A server is started and destroyed just to learn a port on which nothing listens any more.
  int closedPort;
  {
    FakeHttpServer gone(200, "");
    closedPort = std::stoi(gone.url().substr(gone.url().rfind(':') + 1));
  }
  // An expectation that starts with a brace is compared with the whole line minus its time. The
  // last case checks only level and message prefix, leaving the parser's wording open.
  const std::pair<std::string, std::string> cases[] = {
      {"", R"({"level":"info","message":"Log manager request, code: 0, body: "})"},
      {"http://127.0.0.1:" + std::to_string(closedPort), R"({"level":"info","message":"Log manager request, code: 0, body: "})"},
      {"ftp://127.0.0.1", R"({"level":"error","message":"Failed to parse request, err: parse \"ftp://127.0.0.1/v1/log\": unsupported protocol scheme \"ftp\""})"},
      {"http://[::1", "error Failed to parse request, err: "},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    config::Cfg.LogManagerServerUrl = cases[i].first;
    logger::AddSystemLog("secret %s", "line");
    // Lines add up over the cases, hence i + 1. Waiting here also keeps the next URL from being
    // set before this send has ended.
    const auto got = waitForLines(i + 1);
    ASSERT_EQ(got.size(), i + 1) << cases[i].first;
    auto j = parse(got[i]);
    j.erase("time");
    if (cases[i].second.starts_with("{")) {
      EXPECT_EQ(j.dump(), cases[i].second);
    } else {
      EXPECT_EQ(j["level"], "error");
      EXPECT_TRUE(j["message"].get<std::string>().starts_with("Failed to parse request, err: ")) << j.dump();
    }
    EXPECT_EQ(got[i].find("secret"), std::string::npos);
  }
}

TEST_F(ShippingTest, FullQueueDropsLinesAndHungManagerTimesOut) {
  configure(false, false);
  FakeHttpServer hung(200, "", /*hang=*/true);
  config::Cfg.LogManagerServerUrl = hung.url();
  logger::ShipperLimits limits;
  limits.threads = 4;
  limits.queueCapacity = 2;
  limits.totalTimeout = std::chrono::milliseconds(300);
  logger::SetShipperLimits(limits);

  constexpr std::size_t kLines = 20;
  for (std::size_t i = 0; i < kLines; ++i) logger::AddSystemLog("line %d", i);

  // Every line ends as exactly one console line: a drop, or the timed-out request's code 0.
  const auto got = waitForLines(kLines);
  // Reset before the assertions, because a failing ASSERT leaves the test at once and would pass
  // the small limits on to later tests.
  logger::SetShipperLimits(logger::ShipperLimits{});
  ASSERT_EQ(got.size(), kLines);
  std::size_t dropped = 0, timedOut = 0;
  for (const auto& line : got) {
    const auto j = parse(line);
    if (j["message"] == "Log manager queue is full, dropped one system log line") {
      EXPECT_EQ(j["level"], "error");
      ++dropped;
    } else {
      EXPECT_EQ(j["message"], "Log manager request, code: 0, body: ") << line;
      ++timedOut;
    }
  }
  // Four lines can be under way and two queued while the server hangs, so at least 20 - 4 - 2 = 14
  // of the 20 are dropped.
  EXPECT_GE(dropped, kLines - 4 - 2);
  // The server records a request before it hangs, so the timed-out lines, and no dropped ones,
  // must show up there.
  EXPECT_EQ(hung.requests().size(), timedOut);
}

// A shutdown waits for the lines queued and under way, for as long as it is given.
TEST_F(ShippingTest, FlushWaitsForQueuedAndRunningSendsWithinItsTime) {
  configure(false, false);
  FakeHttpServer hung(200, "", /*hang=*/true);
  config::Cfg.LogManagerServerUrl = hung.url();
  logger::ShipperLimits limits;
  // One thread sends the lines one after another: three time-outs of 300 ms take about 900 ms, too
  // long for the 50 ms flush and well within the 10 s one.
  limits.threads = 1;
  limits.totalTimeout = std::chrono::milliseconds(300);
  logger::SetShipperLimits(limits);

  for (int i = 0; i < 3; ++i) logger::AddSystemLog("line %d", i);
  EXPECT_FALSE(logger::FlushShipper(std::chrono::milliseconds(50)));
  EXPECT_TRUE(logger::FlushShipper(std::chrono::seconds(10)));
  logger::SetShipperLimits(logger::ShipperLimits{});
  // Every line's request had ended (here: timed out) when the flush returned.
  EXPECT_EQ(lines().size(), 3u);
  // With nothing queued or running, a flush succeeds even with no time to wait.
  EXPECT_TRUE(logger::FlushShipper(std::chrono::milliseconds(0)));
}

}  // namespace
