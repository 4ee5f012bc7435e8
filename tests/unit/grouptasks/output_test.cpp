// The bounded step output: what the Log column gets for outputs short, at and over its limit, written in
// one piece or many, and what a reader of live output takes.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/utf8.hpp"
#include "modules/grouptasks/output.hpp"

namespace grouptasks {
namespace {

constexpr std::size_t kMax = StepOutput::kKeptBytes;
const std::string kEuro = "\xE2\x82\xAC";  // U+20AC, three bytes
const std::string kBad = "\xEF\xBF\xBD";   // U+FFFD

std::string repeat(const std::string& piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// The stored form computed over the whole output at once, as the step runner did before its output
// was read in bounded memory: the reference the streamed form must equal.
std::string wholeOutputForm(const std::string& output) {
  const std::string valid = structs::ToValidUtf8(output);
  if (valid.size() <= kMax) return valid;
  auto marker = [](std::size_t cut) { return "[output cut: first " + std::to_string(cut) + " bytes dropped]\n"; };
  std::size_t start = valid.size() - (kMax - marker(valid.size()).size());
  while (start < valid.size() && (static_cast<unsigned char>(valid[start]) & 0xC0) == 0x80) ++start;
  return marker(start) + valid.substr(start);
}

std::string written(const std::vector<std::string>& pieces) {
  StepOutput out;
  for (const auto& p : pieces) out.write(p);
  out.finish();
  return out.text();
}

TEST(StepOutput, StoredFormOfAWholeOutput) {
  struct Case {
    const char* name;
    std::string output;
    std::string stored;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"small output stays", "ok\n", "ok\n"},
      {"bad bytes are replaced", "a\xff" "b\xE2\x82", "a" + kBad + "b" + kBad},
      {"exactly at the limit", std::string(kMax, 'x'), std::string(kMax, 'x')},
      {"one byte over", std::string(kMax + 1, 'x'),
       "[output cut: first 41 bytes dropped]\n" + std::string(kMax - 40, 'x')},
      {"a megabyte", std::string(1000000, 'x') + "END",
       "[output cut: first 934510 bytes dropped]\n" + std::string(65490, 'x') + "END"},
      // 30000 euro signs (90000 bytes): the kept end may not start inside one.
      {"the cut lies on a character boundary", repeat(kEuro, 30000) + "\nExit code: 3",
       "[output cut: first 24519 bytes dropped]\n" + repeat(kEuro, 21827) + "\nExit code: 3"},
      {"replacement counts toward the limit", std::string(kMax, '\xff'),
       "[output cut: first 131112 bytes dropped]\n" + repeat(kBad, 21831)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string stored = written({c.output});
    EXPECT_EQ(stored.size(), c.stored.size());
    EXPECT_EQ(stored, c.stored);
    EXPECT_EQ(stored, wholeOutputForm(c.output));
    EXPECT_LE(stored.size(), kMax);
    EXPECT_TRUE(structs::IsValidUtf8(stored));
    EXPECT_EQ(FitStepLog(c.output), c.stored);
  }
}

TEST(StepOutput, ManySmallWritesGiveTheFormOfTheWholeOutput) {
  // Bytes that make every kind of sequence likely to straddle a write: ASCII, 2-, 3- and 4-byte
  // characters, their pieces and bytes that never start one.
  const std::vector<std::string> alphabet = {"a", "\n", "\xC3\xA9", kEuro, "\xF0\x9F\x98\x80", "\xE2\x82",
                                             "\xF0\x9F", "\x80", "\xff", "\xC0\xAF", "\xED\xA0\x80"};
  std::mt19937 random(7);
  for (const std::size_t parts : {10u, 1000u, 60000u}) {
    std::string output;
    for (std::size_t i = 0; i < parts; ++i) output += alphabet[random() % alphabet.size()];
    for (const std::size_t most : {1u, 2u, 3u, 5u, 4096u}) {
      SCOPED_TRACE(std::to_string(parts) + " parts in writes of at most " + std::to_string(most) + " bytes");
      std::vector<std::string> pieces;
      for (std::size_t at = 0; at < output.size();) {
        const std::size_t n = 1 + random() % most;
        pieces.push_back(output.substr(at, n));
        at += n;
      }
      EXPECT_EQ(written(pieces), wholeOutputForm(output));
    }
  }
}

TEST(StepOutput, ACharacterSplitAcrossWritesIsKeptWhole) {
  EXPECT_EQ(written({"\xE2", "\x82", "\xAC!"}), kEuro + "!");
  EXPECT_EQ(written({"x\xF0\x9F", "\x98\x80"}), "x\xF0\x9F\x98\x80");
  EXPECT_EQ(written({"\xE2\x82", "A"}), kBad + "A");  // broken by the next write
  EXPECT_EQ(written({"A\xE2\x82"}), "A" + kBad);      // cut short by the end

  StepOutput out;
  out.write("ok \xE2\x82");
  EXPECT_EQ(out.text(), "ok ");  // the cut character is not shown before it is complete
  out.write("\xAC");
  EXPECT_EQ(out.text(), "ok " + kEuro);
  EXPECT_EQ(out.receivedBytes(), 6u);
}

TEST(StepOutput, TakeNewHandsOutEachByteOnceAndSaysWhatWasOverwritten) {
  StepOutput out;
  EXPECT_EQ(out.takeNew().text, "");
  out.write("one ");
  out.write("two \xE2\x82");
  auto first = out.takeNew();
  EXPECT_EQ(first.text, "one two ");
  EXPECT_EQ(first.skipped, 0u);
  out.write("\xAC three");
  EXPECT_EQ(out.takeNew().text, kEuro + " three");
  EXPECT_EQ(out.takeNew().text, "");

  // More than the ring holds between two takes: the oldest bytes are gone, and the take starts at a
  // whole character.
  out.write("[" + repeat(kEuro, 30000) + "]");
  auto flood = out.takeNew();
  EXPECT_EQ(flood.text, repeat(kEuro, 21844) + "]");
  EXPECT_EQ(flood.skipped, 1 + 90000 + 1 - flood.text.size());
  EXPECT_EQ(out.text(), wholeOutputForm("one two " + kEuro + " three[" + repeat(kEuro, 30000) + "]"));
}

}  // namespace
}  // namespace grouptasks
