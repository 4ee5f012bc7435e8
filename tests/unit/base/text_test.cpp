/*
 * Checks percent-decoding and ASCII case folding on plain strings.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/text.hpp"

namespace {

TEST(TextTest, PercentDecodingBothForms) {
  struct Case {
    std::string in;
    bool plusAsSpace;
    std::string lenient;
    std::optional<std::string> strict;
  };
  // The two decoders differ on broken escapes: lenient keeps them as text, strict gives no result
  // at all. The "%00x" results need an explicit length of 2, since a C string would end at the
  // NUL.
  const Case cases[] = {
      {"a%20b", false, "a b", "a b"},
      {"a+b", false, "a+b", "a+b"},
      {"a+b", true, "a b", "a b"},
      {"%2F%2e%5C", false, "/.\\", "/.\\"},
      {"100%", false, "100%", std::nullopt},
      {"%4", false, "%4", std::nullopt},
      {"%zz", false, "%zz", std::nullopt},
      {"%00x", false, std::string("\0x", 2), std::string("\0x", 2)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base::PercentDecodeLenient(c.in, c.plusAsSpace), c.lenient) << c.in;
    EXPECT_EQ(base::PercentDecodeStrict(c.in, c.plusAsSpace), c.strict) << c.in;
  }
}

TEST(TextTest, CaseFoldingIsAsciiOnly) {
  EXPECT_TRUE(base::iequals("Content-Length", "content-LENGTH"));
  EXPECT_FALSE(base::iequals("abc", "abcd"));
  EXPECT_FALSE(base::iequals("\xC3\x84", "\xC3\xA4"));  // Ä and ä are not folded
  // The text comes first, the prefix second; what follows the prefix is ignored.
  EXPECT_TRUE(base::istartsWith("Multipart/Form-Data; boundary=x", "multipart/form-data"));
  EXPECT_EQ(base::toLowerAscii("AbC-\xC3\x84"), "abc-\xC3\x84");
}

}  // namespace
