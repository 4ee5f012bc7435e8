// Live output of running steps with a fake clock and outbox: what one message carries, when the
// messages of a step go out, and the last one a step sends when it ends.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "base/protocol.hpp"
#include "base/utf8.hpp"
#include "fakes/fake_clock.hpp"
#include "fakes/fake_outbox.hpp"
#include "modules/grouptasks/live.hpp"

namespace grouptasks {
namespace {

using namespace std::chrono_literals;

const std::string kEuro = "\xE2\x82\xAC";  // three bytes

std::string repeat(const std::string& piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(LiveMessageText, FitsTheLimitAndCountsWhatIsLeftOut) {
  struct Case {
    const char* name;
    StepOutput::Chunk chunk;
    std::size_t limit;
    std::string want;  // empty: only the properties below are checked
    std::uint64_t left;  // bytes the marker must count; 0: no marker
  };
  const Case cases[] = {
      {"fits", {"abc\n", 0}, 16, "abc\n", 0},
      {"exactly the limit", {std::string(16, 'x'), 0}, 16, std::string(16, 'x'), 0},
      {"one byte over", {std::string(40, 'x'), 0}, 39, std::string(13, 'x') + "\n[27 bytes not shown live]", 27},
      {"skipped bytes are counted", {"end\n", 100}, 16384, "end\n[100 bytes not shown live]", 100},
      {"the cut lies on a character boundary", {repeat(kEuro, 12), 0}, 33, kEuro + kEuro + "\n[30 bytes not shown live]",
       30},
      {"a flood", {std::string(65535, 'y'), 12'000'000}, 16384, "", 12'000'000 + 65535 - 16352},
      {"a flood of characters", {repeat(kEuro, 21845), 1'000'000}, 16384, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = LiveMessageText(c.chunk, c.limit);
    if (!c.want.empty()) EXPECT_EQ(text, c.want);
    EXPECT_LE(text.size(), c.limit);
    EXPECT_TRUE(structs::IsValidUtf8(text));
    if (c.chunk.skipped == 0 && c.chunk.text.size() <= c.limit) continue;
    // The message ends with the marker on a line of its own; what precedes it is the chunk's start, and
    // the marker counts every byte of the chunk that is not shown.
    const auto open = text.rfind("\n[");
    ASSERT_NE(open, std::string::npos);
    const std::string shown = text.substr(0, open + (c.chunk.text[open] == '\n' ? 1 : 0));
    EXPECT_EQ(c.chunk.text.substr(0, shown.size()), shown);
    const std::uint64_t left = c.chunk.skipped + c.chunk.text.size() - shown.size();
    EXPECT_EQ(text.substr(open + 1), "[" + std::to_string(left) + " bytes not shown live]");
    if (c.left != 0) EXPECT_EQ(left, c.left);
    if (c.chunk.text.size() >= c.limit) EXPECT_GT(shown.size() + 64, c.limit);  // the marker takes only its room
  }
}

class LiveOutputsTest : public ::testing::Test {
 protected:
  LiveOutputs::StepId step(const std::string& id, std::uint8_t number = 1) {
    return {"Demo", "task-" + id, id, number};
  }
  // The Outputs of the messages 47 sent so far for that step row, in order.
  std::vector<std::string> outputs(const std::string& stepId) {
    std::vector<std::string> out;
    for (const auto& sent : outbox_.sent()) {
      EXPECT_EQ(sent.cmd, utils::SentCmdGroupTaskStepOutput);
      if (sent.body["StepId"] != stepId) continue;
      EXPECT_EQ(sent.target, "/group-tasks/Demo");
      EXPECT_EQ(sent.body["GroupTaskId"], "task-" + stepId);
      out.push_back(sent.body["Output"].get<std::string>());
    }
    return out;
  }
  using Outputs = std::vector<std::string>;

  fakes::FakeClock clock_;
  fakes::FakeOutbox outbox_;
  LiveOutputs live_{clock_, outbox_};
};

TEST_F(LiveOutputsTest, OneMessagePerStepAtMostEveryQuarterSecondCarryingEverythingNew) {
  auto a = live_.add(step("a"));
  live_.sendDue();
  EXPECT_EQ(outputs("a"), Outputs{});  // nothing printed yet: nothing sent

  a.output().write("one\n");
  live_.sendDue();
  EXPECT_EQ(outputs("a"), Outputs{"one\n"});

  // Text written sooner than 250 ms after the previous message waits for the next pass past it, joined.
  a.output().write("two\n");
  clock_.advance(100ms);
  a.output().write("three \xE2\x82");  // a character cut short is not sent before it is whole
  live_.sendDue();
  clock_.advance(149ms);
  live_.sendDue();
  EXPECT_EQ(outputs("a"), Outputs{"one\n"});
  clock_.advance(1ms);
  live_.sendDue();
  EXPECT_EQ(outputs("a"), (Outputs{"one\n", "two\nthree "}));

  // Another step keeps its own time.
  auto b = live_.add(step("b", 2));
  b.output().write("b1");
  a.output().write("\xAC");
  live_.sendDue();
  EXPECT_EQ(outputs("b"), Outputs{"b1"});
  EXPECT_EQ(outputs("a"), (Outputs{"one\n", "two\nthree "}));
  clock_.advance(250ms);
  live_.sendDue();
  live_.sendDue();
  EXPECT_EQ(outputs("a"), (Outputs{"one\n", "two\nthree ", kEuro}));
  EXPECT_EQ(outbox_.sent().back().body["Step"], 1);

  // 16 KiB written in one interval go out whole; more than that ends with the count of the rest.
  clock_.advance(250ms);
  a.output().write(std::string(10 * 1024, 'x'));
  a.output().write(std::string(6 * 1024, 'y'));
  live_.sendDue();
  EXPECT_EQ(outputs("a").back(), std::string(10 * 1024, 'x') + std::string(6 * 1024, 'y'));
  clock_.advance(250ms);
  a.output().write(std::string(200'000, 'z'));
  live_.sendDue();
  const std::string flood = outputs("a").back();
  EXPECT_LE(flood.size(), LiveOutputs::kMaxMessageBytes);
  const std::string shown = flood.substr(0, flood.find('\n') + 1);
  EXPECT_EQ(flood.substr(shown.size()), "[" + std::to_string(200'000 - (shown.size() - 1)) + " bytes not shown live]");

  // Readers get the output so far while the step is registered, nothing once it is gone.
  EXPECT_EQ(live_.text("b"), "b1");
  EXPECT_EQ(live_.text("c"), std::nullopt);
}

TEST_F(LiveOutputsTest, FinishSendsTheRestNoSoonerThanAQuarterSecondAfterThePreviousMessage) {
  {
    // Nothing sent yet: the rest goes at once.
    auto quick = live_.add(step("quick"));
    quick.output().write("all of it");
    quick.finish();
    EXPECT_EQ(outputs("quick"), Outputs{"all of it"});
  }

  {
    // Nothing left: no waiting, even right after a message.
    auto done = live_.add(step("done"));
    done.output().write("said");
    live_.sendDue();
    done.finish();
    EXPECT_EQ(outputs("done"), Outputs{"said"});
  }

  auto slow = live_.add(step("slow"));
  slow.output().write("first ");
  live_.sendDue();
  clock_.advance(100ms);
  slow.output().write("last");
  auto finished = std::async(std::launch::async, [&] { slow.finish(); });
  clock_.waitForSleepers(1);  // it waits out the rest of the interval
  EXPECT_EQ(outputs("slow"), Outputs{"first "});
  clock_.advance(150ms);
  finished.get();
  EXPECT_EQ(outputs("slow"), (Outputs{"first ", "last"}));

  // After finish nothing more is sent; the output stays readable until the step is unregistered.
  slow.output().write("\nExit code: 1");
  clock_.advance(1s);
  live_.sendDue();
  slow.finish();
  EXPECT_EQ(outputs("slow"), (Outputs{"first ", "last"}));
  EXPECT_EQ(live_.text("slow"), "first last\nExit code: 1");
  { auto gone = std::move(slow); }
  EXPECT_EQ(live_.text("slow"), std::nullopt);
}

TEST_F(LiveOutputsTest, TheTickerSendsEveryQuarterSecondWhileStepsRun) {
  live_.StartTicker();
  auto a = live_.add(step("a"));
  a.output().write("tick");
  clock_.waitForSleepers(1);
  clock_.advance(250ms);
  clock_.waitForSleepCalls(2);  // the pass after the first wait has ended
  EXPECT_EQ(outputs("a"), Outputs{"tick"});
  a.output().write("tock");
  clock_.advance(250ms);
  clock_.waitForSleepCalls(3);
  EXPECT_EQ(outputs("a"), (Outputs{"tick", "tock"}));
  live_.StopTicker();
}

}  // namespace
}  // namespace grouptasks
