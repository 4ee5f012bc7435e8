/*
 * Checks the repair, validation and truncation of UTF-8 text. The repair puts U+FFFD in place of
 * ill-formed bytes, and validation has to agree with it: a text is valid exactly when the repair
 * leaves it unchanged. Truncation takes a limit in bytes.
 */
#include "base/utf8.hpp"

#include <gtest/gtest.h>

namespace {

struct Utf8Case {
  const char* name;
  std::string input;
  std::string repaired;
};

const std::string kFffd = "\xEF\xBF\xBD";

TEST(Utf8Test, RepairsEachMaximalIllFormedSubpart) {
  // A sequence that starts correctly but breaks off gives one replacement, however many bytes it
  // had: F0 9F 98 becomes one. Where the second byte is already not allowed after the first, as in
  // E0 80 AF, each byte is replaced separately.
  const Utf8Case cases[] = {
      {"ascii", "plain text", "plain text"},
      {"multibyte valid", "\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"nul byte is valid", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"lone continuation", "a\x80" "b", "a" + kFffd + "b"},
      {"two continuations", "\x80\x80", kFffd + kFffd},
      {"latin-1 byte", "caf\xE9", "caf" + kFffd},
      {"truncated 3-byte at end", "x\xE2\x82", "x" + kFffd},
      {"truncated 4-byte then ascii", "\xF0\x9F\x98" "a", kFffd + "a"},
      {"overlong 2-byte", "\xC0\xAF", kFffd + kFffd},
      {"overlong 3-byte", "\xE0\x80\xAF", kFffd + kFffd + kFffd},
      {"surrogate", "\xED\xA0\x80", kFffd + kFffd + kFffd},
      {"above U+10FFFF", "\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},
      {"invalid lead bytes", "\xF8\xFF", kFffd + kFffd},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(structs::ToValidUtf8(c.input), c.repaired) << c.name;
    EXPECT_EQ(structs::IsValidUtf8(c.input), c.input == c.repaired) << c.name;
    EXPECT_TRUE(structs::IsValidUtf8(structs::ToValidUtf8(c.input))) << c.name;
  }
}

TEST(Utf8Test, TruncatesOnlyAtCharacterBoundaries) {
  // The literal is split because \xAC directly followed by c would be read as one longer hex
  // escape. The text has 2 + 3 + 1 = 6 bytes.
  const std::string text = "ab\xE2\x82\xAC" "c";  // a b EURO c
  EXPECT_EQ(structs::TruncateUtf8(text, 10), text);
  EXPECT_EQ(structs::TruncateUtf8(text, 6), text);
  EXPECT_EQ(structs::TruncateUtf8(text, 5), "ab\xE2\x82\xAC");
  EXPECT_EQ(structs::TruncateUtf8(text, 4), "ab");  // the euro sign is not cut in half
  EXPECT_EQ(structs::TruncateUtf8(text, 3), "ab");
  EXPECT_EQ(structs::TruncateUtf8(text, 0), "");
}

}  // namespace
