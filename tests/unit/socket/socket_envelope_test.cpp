/*
 * Runs a table of message texts through the decoder, then checks the redaction of passwords, the
 * text written for outgoing messages and the SHA-256 digests. Decoded messages are compared field
 * by field, while a refused text must yield an error of one fixed kind. Redaction is checked on
 * one body in two forms, the description text and the returned JSON. The tests share no state and
 * can run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/sha256.hpp"
#include "socketclients/envelope.hpp"

namespace {

// One text and its expected outcome. The defaults let a refused case stop at `ok`, and let an
// accepted case without a usable Body expect the empty object. `name` becomes part of the test's
// name, so it must be unique and hold only letters, digits and underscores.
struct DecodeCase {
  const char* name;
  std::string text;
  bool ok;
  int cmd = 0;
  const char* body = "{}";  // expected Body as JSON text when ok
};

class DecodeTest : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTest, DecodesOrRefuses) {
  const DecodeCase& c = GetParam();
  auto got = socketclients::DecodeReceivedMessage(c.text);
  // Has to stop the test on a mismatch: the lines below read either the error or the value, and
  // only one of them exists.
  ASSERT_EQ(got.has_value(), c.ok) << (got ? "decoded" : got.error().message);
  if (!c.ok) {
    EXPECT_FALSE(got.error().message.empty());
    EXPECT_EQ(got.error().kind, base::ErrorKind::InvalidInput);
    return;
  }
  EXPECT_EQ(got->Cmd, c.cmd);
  EXPECT_EQ(got->Body, nlohmann::json::parse(c.body));
}

// Keys match whatever their case, which makes "Cmd" next to "cmd" a duplicate and refuses the
// text. Cmd must be a whole number in range: 4.0 passes as 4 and 1.5 does not. 4294967319 is 2^32
// + 23, so a decoder that cut it to 32 bits would wrongly see 23. A missing or null Body decodes
// to {}, but an array or string is refused.
INSTANTIATE_TEST_SUITE_P(
    Envelope, DecodeTest,
    testing::Values(
        DecodeCase{"plain", R"({"Cmd":23,"Body":{"topic":"/users"}})", true, 23, R"({"topic":"/users"})"},
        DecodeCase{"lowerCaseKeysNoBody", R"({"cmd":24})", true, 24},
        DecodeCase{"mixedCaseKeys", R"({"cMD":25,"bOdY":{"a":1}})", true, 25, R"({"a":1})"},
        DecodeCase{"nullBody", R"({"Cmd":7,"Body":null})", true, 7},
        DecodeCase{"integralFloatCmd", R"({"Cmd":4.0,"Body":{}})", true, 4},
        DecodeCase{"negativeCmd", R"({"Cmd":-1})", true, -1},
        DecodeCase{"otherKeysIgnored", R"({"Cmd":1,"Extra":[1],"Body":{"x":"y"}})", true, 1, R"({"x":"y"})"},
        DecodeCase{"bodyKeysKeepCase", R"({"Cmd":4,"Body":{"Category":"Demo"}})", true, 4, R"({"Category":"Demo"})"},
        DecodeCase{"stringCmd", R"({"Cmd":"23","Body":{}})", false}, DecodeCase{"fractionCmd", R"({"Cmd":1.5})", false},
        DecodeCase{"cmdTooLarge", R"({"Cmd":4294967319})", false}, DecodeCase{"boolCmd", R"({"Cmd":true})", false},
        DecodeCase{"missingCmd", R"({"Body":{}})", false},
        DecodeCase{"arrayBody", R"({"Cmd":23,"Body":["topic"]})", false},
        DecodeCase{"stringBody", R"({"Cmd":23,"Body":"x"})", false},
        DecodeCase{"twoCmdKeys", R"({"Cmd":23,"cmd":13})", false}, DecodeCase{"notAnObject", R"([{"Cmd":1}])", false},
        DecodeCase{"invalidJson", R"({"Cmd":1,)", false}, DecodeCase{"empty", "", false},
        DecodeCase{"invalidUtf8", "{\"Cmd\":1,\"Body\":{\"a\":\"\xff\"}}", false},
        DecodeCase{"tooDeep", "{\"Cmd\":1,\"Body\":{\"a\":" + std::string(200, '[') + std::string(200, ']') + "}}",
                   false}),
    [](const testing::TestParamInfo<DecodeCase>& info) { return std::string(info.param.name); });

TEST(DecodeTest, BracketsInsideStringsAreNotNesting) {
  // The JSON string holds 200 brackets and an escaped quote. Counting depth by brackets alone
  // would refuse it like the tooDeep case, and the escaped quote must not be taken for the end of
  // the string.
  std::string text = "{\"Cmd\":1,\"Body\":{\"a\":\"" + std::string(200, '[') + "\\\"\"}}";
  auto got = socketclients::DecodeReceivedMessage(text);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Body["a"].get<std::string>(), std::string(200, '[') + "\"");
}

TEST(RedactTest, HidesEveryPasswordValueAtAnyDepth) {
  auto body = nlohmann::json::parse(R"({
    "Password": "c2VjcmV0",
    "changes": {"oldPassword": "b2xk", "newPassword": {"x": "bmV3"}, "username": "bob"},
    "list": [{"PASSWORD": "x"}, "password"],
    "topic": "/users"
  })");
  auto text = socketclients::DescribeReceivedMessage(socketclients::ReceivedMessage{12, body});
  // The quoted x matches both the value under PASSWORD and the key inside newPassword, so an
  // object under a password key has to vanish whole, not just its leaves.
  for (const char* secret : {"c2VjcmV0", "b2xk", "bmV3", "\"x\""}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " leaked in " << text;
  }
  auto redacted = socketclients::RedactPasswords(body);
  EXPECT_EQ(redacted["Password"], "***");
  EXPECT_EQ(redacted["changes"]["newPassword"], "***");
  EXPECT_EQ(redacted["changes"]["username"], "bob");
  EXPECT_EQ(redacted["list"][1], "password");  // a value, not a key
  EXPECT_EQ(redacted["topic"], "/users");
  // Searching backwards from position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(text.rfind("{\"Cmd\":12,\"Body\":", 0), 0u) << text;
}

TEST(EncodeTest, WritesCmdBeforeBodyAndReplacesInvalidUtf8) {
  // An ordered_json keeps insertion order. Plain nlohmann::json sorts its keys and would write A
  // before Z.
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["Z"] = 1;
  // The byte FF never occurs in valid UTF-8. It is written as U+FFFD, the bytes EF BF BD, instead
  // of making the encoding fail.
  body["A"] = "\xff";
  auto text = socketclients::EncodeSendSocketMessage({39, body});
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "{\"Cmd\":39,\"Body\":{\"Z\":1,\"A\":\"\xef\xbf\xbd\"}}");
  EXPECT_EQ(*socketclients::EncodeSendSocketMessage({25, nullptr}), R"({"Cmd":25,"Body":null})");
}

TEST(DigestTest, MatchesKnownSha256Vectors) {
  EXPECT_EQ(base::Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(base::Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // 56 bytes: the padding needs a second block.
  EXPECT_EQ(base::Sha256Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // A million bytes are exactly 15625 blocks of 64, which exercises the state carried from block
  // to block.
  EXPECT_EQ(base::Sha256Hex(std::string(1000000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  // 64 bytes: exactly one full block before padding.
  EXPECT_EQ(base::Sha256Hex(std::string(64, 'a')), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb");
}

}  // namespace
