/*
 * Checks the multipart parser with hand-built bodies, every cut of a valid one, and randomly
 * damaged copies. Parsed parts point into the body text instead of owning their data, so each test
 * that reads them keeps the body in a named string that outlives them. Failures are told apart by
 * their code: zero for input that is not well formed, kTooLarge for a passed limit. The later
 * tests build bodies from a small part helper with the boundary "b", then cover the limits, the
 * boundary rules and the form wrapper that takes its boundary from the Content-Type.
 */
#include <gtest/gtest.h>

#include <random>

#include "platform/multipart.hpp"

namespace {

using namespace platform::multipart;

// A field, a PNG-like file and an empty field, with a preamble and an epilogue.
const std::string kBoundary = "----WebKitFormBoundary7MA4YWxkTrZu0gW";
// The second part's data holds three near misses of the delimiter, and the third delimiter is
// followed by a tab and a blank, which must still be accepted. That last part also writes its
// header name and FORM-DATA in unusual case and leaves its name unquoted, so those tolerances are
// tested along with the empty data.
std::string validBody() {
  return "preamble to ignore\r\n"
         "--" + kBoundary + "\r\n"
         "Content-Disposition: form-data; name=\"title\"\r\n"
         "\r\n"
         "hello\r\n"
         "--" + kBoundary + "\r\n"
         "Content-Disposition: form-data; name=\"file\"; filename=\"a \\\"b\\\".png\"\r\n"
         "Content-Type:  image/png \r\n"
         "X-Extra: 1\r\n"
         "\r\n"
         "\x89PNG\r\n\x1a\n--" + kBoundary + "X\r\n--" + kBoundary + "-\r\n\r\n-- " + kBoundary + "\r\n"
         "--" + kBoundary + "\t \r\n"
         "content-disposition: FORM-DATA; name=empty\r\n"
         "\r\n"
         "\r\n"
         "--" + kBoundary + "--\r\n"
         "epilogue --" + kBoundary + " junk";
}

TEST(MultipartTest, ParsesFieldsFilesAndDataThatOnlyLooksLikeABoundary) {
  const std::string body = validBody();
  auto parts = Parse(body, kBoundary);
  ASSERT_TRUE(parts) << parts.error().message;
  ASSERT_EQ(parts->size(), 3u);

  EXPECT_EQ((*parts)[0].name, "title");
  // What makes a part a file is its filename parameter; this one has none.
  EXPECT_FALSE((*parts)[0].isFile());
  EXPECT_EQ((*parts)[0].data, "hello");
  EXPECT_EQ((*parts)[0].contentType, "");

  const Part& file = (*parts)[1];
  EXPECT_EQ(file.name, "file");
  // The backslashes that escape the quotes in the header are gone from the parsed value, so the
  // filename cannot be a plain view of the raw header text.
  EXPECT_EQ(file.filename, "a \"b\".png");
  EXPECT_TRUE(file.isFile());
  EXPECT_EQ(file.contentType, "image/png");  // as sent, only the surrounding blanks removed
  // The header was sent as X-Extra, so the lookup by name ignores case.
  EXPECT_EQ(file.header("x-extra").value_or(""), "1");
  // "--boundaryX", "--boundary-" and "-- boundary" inside the data are not delimiters.
  EXPECT_EQ(file.data, "\x89PNG\r\n\x1a\n--" + kBoundary + "X\r\n--" + kBoundary + "-\r\n\r\n-- " + kBoundary);
  EXPECT_GE(file.data.data(), body.data());  // a view into the body, not a copy
  EXPECT_LE(file.data.data() + file.data.size(), body.data() + body.size());

  EXPECT_EQ((*parts)[2].name, "empty");
  EXPECT_EQ((*parts)[2].data, "");
}

TEST(MultipartTest, EveryTruncationOfAValidBodyIsRefused) {
  const std::string body = validBody();
  // Offset just past the closing delimiter: its start, plus the boundary, plus two dashes on each
  // side. The search cannot stop early at the near miss in the file data, because that one has a
  // single dash after the boundary. The epilogue lies beyond this offset and is not needed for a
  // complete body.
  const std::size_t end = body.find("--" + kBoundary + "--") + kBoundary.size() + 4;
  // The longest cut, end - 1 bytes, leaves a closing delimiter with only one of its final dashes,
  // which must still be refused.
  for (std::size_t n = 0; n < end; ++n) {
    // A copy of exactly n bytes, so that reading past it is caught by the address sanitizer.
    const std::string prefix = body.substr(0, n);
    auto parts = Parse(prefix, kBoundary);
    EXPECT_FALSE(parts) << "accepted a body cut at " << n;
    if (!parts) {
      EXPECT_EQ(parts.error().code, 0u) << n;  // not well formed rather than a passed limit
    }
  }
  EXPECT_TRUE(Parse(body.substr(0, end), kBoundary));  // the closing delimiter alone completes it
}

TEST(MultipartTest, MutatedBodiesNeverEscapeTheBuffer) {
  // Random byte changes, insertions of delimiter fragments and cuts: whatever the parser accepts must
  // point inside the buffer (the address sanitizer checks every read).
  const std::string body = validBody();
  // Random bytes alone would hardly ever form a delimiter, so whole pieces of the syntax are
  // inserted to move part borders, open quotes and split line breaks.
  const std::vector<std::string> fragments = {"\r\n", "--", "--" + kBoundary, "\r\n--" + kBoundary, "\"", ";", "\r"};
  // The fixed seed gives the same sequence of edits on every run, so a failing round can be
  // repeated.
  std::mt19937 rng(20240601);
  for (int round = 0; round < 3000; ++round) {
    std::string mutated = body;
    const int edits = 1 + static_cast<int>(rng() % 4);
    // A cut at offset 0 empties the string; stopping there avoids taking a remainder by zero on
    // the next edit.
    for (int e = 0; e < edits && !mutated.empty(); ++e) {
      const std::size_t at = rng() % mutated.size();
      switch (rng() % 3) {
        case 0: mutated[at] = static_cast<char>(rng()); break;
        case 1: mutated.insert(at, fragments[rng() % fragments.size()]); break;
        default: mutated.resize(at); break;
      }
    }
    auto parts = Parse(mutated, kBoundary);
    // A refusal is a good outcome here; only accepted bodies have views to check.
    if (!parts) continue;
    for (const Part& p : *parts) {
      // Holds for empty data too: its view must still point into the buffer, not be null.
      ASSERT_GE(p.data.data(), mutated.data());
      ASSERT_LE(p.data.data() + p.data.size(), mutated.data() + mutated.size());
      ASSERT_FALSE(p.name.empty());
    }
  }
}

// One complete part for the boundary "b". It ends with the CRLF that the next delimiter needs
// before it, so calls can be joined directly and the body closed with "--b--".
std::string part(std::string headers, std::string data) {
  return "--b\r\n" + headers + "\r\n\r\n" + data + "\r\n";
}
const std::string kField = "Content-Disposition: form-data; name=\"f\"";

TEST(MultipartTest, MalformedBodiesAreRefused) {
  struct Case {
    std::string name;
    std::string body;
    std::string message;
  };
  // Each body breaks one rule, and the exact message shows which check refused it. Without its
  // final dashes, a last "--b" line opens another part, so the error is a missing header end and
  // not a missing closing boundary. With bare LF line endings, "--b" is not taken as a delimiter
  // at all, hence the missing opening boundary.
  const std::vector<Case> cases = {
      {"no final boundary", part(kField, "x"), "missing closing boundary"},
      {"final boundary without dashes", part(kField, "x") + "--b\r\n", "missing header end"},
      {"no opening boundary", "just text", "missing opening boundary"},
      {"only the closing delimiter", "--b--\r\n", "no parts before the closing boundary"},
      {"missing header end", "--b\r\n" + kField + "\r\nx\r\n--b--", "missing header end"},
      {"no Content-Disposition", part("Content-Type: text/plain", "x") + "--b--", "missing Content-Disposition"},
      {"no headers at all", "--b\r\n\r\nx\r\n--b--", "missing Content-Disposition"},
      {"not form-data", part("Content-Disposition: attachment; name=\"f\"", "x") + "--b--",
       "Content-Disposition is not form-data"},
      {"no name", part("Content-Disposition: form-data; filename=\"a\"", "x") + "--b--",
       "Content-Disposition without a name"},
      {"unterminated quote", part("Content-Disposition: form-data; name=\"f", "x") + "--b--",
       "malformed Content-Disposition: unterminated quoted value"},
      {"repeated name", part("Content-Disposition: form-data; name=a; name=b", "x") + "--b--",
       "malformed Content-Disposition: repeated parameter"},
      {"folded header", part(kField + "\r\n X-Folded: 1", "x") + "--b--", "folded header line"},
      {"header without colon", part(kField + "\r\nNoColon", "x") + "--b--", "malformed header line"},
      {"bare LF line endings", "--b\n" + kField + "\n\nx\n--b--\n", "missing opening boundary"},
      {"LF inside a header", part(kField + "\nX: 1", "x") + "--b--", "invalid character in header"},
  };
  for (const auto& c : cases) {
    auto parts = Parse(c.body, "b");
    ASSERT_FALSE(parts) << c.name;
    EXPECT_EQ(parts.error().message, c.message) << c.name;
    EXPECT_EQ(parts.error().kind, base::ErrorKind::InvalidInput) << c.name;
    EXPECT_EQ(parts.error().code, 0u) << c.name;
  }
}

TEST(MultipartTest, CrlfEdgeCases) {
  // Data made of line breaks keeps them all; only the CRLF right before the delimiter belongs to it.
  const std::string breaks = part(kField, "\r\n\r\n") + "--b--";
  // Three CRLFs follow the blank line: two are the data, and the third belongs to the delimiter,
  // leaving four bytes.
  auto crlf = Parse(breaks, "b");
  ASSERT_TRUE(crlf) << crlf.error().message;
  EXPECT_EQ((*crlf)[0].data, "\r\n\r\n");

  // A lone CR at the end of the data is data.
  const std::string loneCr = "--b\r\n" + kField + "\r\n\r\nx\r\r\n--b--";
  auto cr = Parse(loneCr, "b");
  ASSERT_TRUE(cr);
  EXPECT_EQ((*cr)[0].data, "x\r");

  // Without the blank line the header block never ends.
  EXPECT_FALSE(Parse("--b\r\n" + kField + "\r\n--b--", "b"));
  // A part without data may share the CRLF after its blank line with the delimiter.
  const std::string noData = "--b\r\n" + kField + "\r\n\r\n--b--";
  auto empty = Parse(noData, "b");
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_EQ((*empty)[0].data, "");
  // The closing "--b--" is five bytes long, so the empty view sits exactly where the delimiter's
  // dashes begin, after the blank line.
  EXPECT_EQ((*empty)[0].data.data(), noData.data() + noData.size() - 5);
}

TEST(MultipartTest, LimitsAreEnforced) {
  // Limits small enough to pass one at a time: kField is 40 bytes and fits the 64 for headers, so
  // the cases below that use it alone fail only for their data or their number of parts.
  Limits small;
  small.maxHeaderBytes = 64;
  small.maxPartBytes = 4;
  small.maxTotalBytes = 6;
  small.maxParts = 2;

  const std::string hugeHeader = part(kField + "\r\nX-Pad: " + std::string(100, 'a'), "x") + "--b--";
  auto h = Parse(hugeHeader, "b", small);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().kind, base::ErrorKind::InvalidInput);
  EXPECT_EQ(h.error().code, kTooLarge);
  EXPECT_EQ(h.error().message, "header block too large");

  // A header block that never ends and is longer than the limit is too large, not merely unfinished.
  auto endless = Parse("--b\r\n" + kField + std::string(1000, 'a'), "b", small);
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error().code, kTooLarge);

  // Five bytes against a part limit of four.
  auto big = Parse(part(kField, "12345") + "--b--", "b", small);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message, "part too large");
  EXPECT_EQ(big.error().code, kTooLarge);

  // Each part is within four bytes, but 4 + 3 = 7 passes the total of six.
  auto total = Parse(part(kField, "1234") + part(kField, "567") + "--b--", "b", small);
  ASSERT_FALSE(total);
  EXPECT_EQ(total.error().message, "body too large");

  // Empty data keeps both byte limits out of play, so only the third part can be the cause.
  auto many = Parse(part(kField, "") + part(kField, "") + part(kField, "") + "--b--", "b", small);
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().message, "too many parts");

  // Two parts with 4 + 2 = 6 bytes meet three limits exactly and pass, so these limits are
  // inclusive. The total counts part data only, since the raw body with its headers is far longer
  // than six bytes.
  EXPECT_TRUE(Parse(part(kField, "1234") + part(kField, "56") + "--b--", "b", small));
}

TEST(MultipartTest, BoundaryRules) {
  const std::string seventy(70, 'a');
  // Offset 2 is the "b" after the opening dashes; replacing it gives a valid body whose boundary
  // has 70 characters, the longest accepted.
  EXPECT_TRUE(Parse(part(kField, "x").replace(2, 1, seventy) + "--" + seventy + "--", seventy));
  auto tooLong = Parse("", std::string(71, 'a'));
  ASSERT_FALSE(tooLong);
  // The body is empty as well, so this message shows that the boundary is checked first.
  EXPECT_EQ(tooLong.error().message, "boundary too long");
  EXPECT_FALSE(Parse("", ""));
  EXPECT_FALSE(Parse("", "a\r\nb"));
  EXPECT_FALSE(Parse("", "ends with space "));
  // A blank is allowed inside a boundary, just not as its last character.
  EXPECT_TRUE(IsValidBoundary("'()+_,-./:=? x"));
}

TEST(MultipartTest, BoundaryFromContentType) {
  // The media type and the parameter name ignore case, and quotes allow blanks and colons in the
  // value. Another type, or a boundary that is absent, empty, too long or left unquoted at its
  // end, gives no value.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"multipart/form-data; boundary=abc", "abc"},
      {"Multipart/Form-Data; charset=utf-8; BOUNDARY=\"a b:c\"", "a b:c"},
      {"multipart/form-data;boundary=----x", "----x"},
      {"multipart/form-data", std::nullopt},
      {"multipart/mixed; boundary=abc", std::nullopt},
      {"application/json; boundary=abc", std::nullopt},
      {"multipart/form-data; boundary=\"\"", std::nullopt},
      {"multipart/form-data; boundary=" + std::string(71, 'a'), std::nullopt},
      {"multipart/form-data; boundary=\"abc", std::nullopt},
  };
  for (const auto& [header, boundary] : cases) EXPECT_EQ(BoundaryFromContentType(header), boundary) << header;
}

TEST(MultipartTest, FormGivesTheFirstFileAndThePlainFields) {
  // Two files share the name "file", so the lookup has to choose, and the first one sent wins.
  const std::string body = part(kField, "v") +
                           part("Content-Disposition: form-data; name=\"file\"; filename=\"1.gif\"\r\n"
                                "Content-Type: image/gif",
                                "GIF") +
                           part("Content-Disposition: form-data; name=\"file\"; filename=\"2.gif\"", "two") + "--b--";
  auto form = ParseForm("multipart/form-data; boundary=b", body);
  ASSERT_TRUE(form) << form.error().message;
  ASSERT_NE(form->file("file"), nullptr);
  EXPECT_EQ(form->file("file")->data, "GIF");
  // A plain field is not found as a file, even though the name matches.
  EXPECT_EQ(form->file("f"), nullptr);
  EXPECT_EQ(form->fields(), (std::vector<std::pair<std::string, std::string>>{{"f", "v"}}));

  auto notMultipart = ParseForm("application/json", body);
  ASSERT_FALSE(notMultipart);
  EXPECT_EQ(notMultipart.error().message, "request Content-Type isn't multipart/form-data");
  // The type is right, but without a boundary parameter the body cannot be split.
  EXPECT_FALSE(ParseForm("multipart/form-data", body));
}

}  // namespace
