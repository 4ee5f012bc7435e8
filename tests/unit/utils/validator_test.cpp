/*
 * Checks ValidateStruct by handing it filled-in request records and comparing the failures it
 * returns, each made of a record-qualified field name, a rule tag and the rule's limit as text. An
 * empty result means the record passed. Where several fields fail, their order is checked too,
 * because the results are compared by index or as whole vectors. The last test calls
 * CodePointCount directly, covering the ill-formed input that the length cases leave out.
 */
#include <gtest/gtest.h>

#include "modules/structs/requests.hpp"
#include "modules/utils/validator.hpp"

namespace {

using namespace structs;
using utils::ErrorResponse;
using utils::ValidateStruct;

class ValidatorTest : public ::testing::Test {
 protected:
  // googletest runs this once before the first test of the suite, not before each one, so the
  // tests share whatever ValidatorInit sets up.
  static void SetUpTestSuite() { utils::ValidatorInit(); }
};

// Here n counts pieces, not bytes: a two-byte piece with n = 20 gives 40 bytes. Zero or a negative
// n gives an empty string.
std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

struct UsernameCase {
  std::string username;
  std::string tag;  // empty: passes
  std::string value;
};

// Both limits are probed from each side: 1 fails and 2 passes, 20 passes and 21 fails. Twenty
// three-byte characters would break a max of 20 if bytes were counted.
TEST_F(ValidatorTest, UsernameLengthCountsCodePointsNotBytes) {
  const std::vector<UsernameCase> cases = {
      {"", "required", ""},
      {"a", "min", "2"},
      {"ab", "", ""},
      {repeat("a", 20), "", ""},
      {repeat("a", 21), "max", "20"},
      {repeat("\xC3\xBC", 20), "", ""},         // 20 x "ü": 40 bytes, 20 characters
      {repeat("\xE6\x97\xA5", 20), "", ""},     // 20 x "日": 60 bytes
      {repeat("\xF0\x9F\x98\x80", 2), "", ""},  // two emoji: 8 bytes, 2 characters
      {repeat("\xC3\xBC", 21), "max", "20"},
      {"\xC3\xBC", "min", "2"},                 // one 2-byte character is still too short
  };
  for (const auto& c : cases) {
    // The password is filled so that the username is the only field that can fail, which the size
    // check of 1 relies on.
    UserLoginRequest r{c.username, "pw"};
    const auto failures = ValidateStruct(r);
    if (c.tag.empty()) {
      EXPECT_TRUE(failures.empty()) << c.username;
    } else {
      // ASSERT leaves the test on a mismatch, so failures[0] is not read from an empty vector.
      ASSERT_EQ(failures.size(), 1u) << c.username;
      EXPECT_EQ(failures[0], (ErrorResponse{"UserLoginRequest.Username", c.tag, c.value})) << c.username;
    }
  }
}

// An empty username is also shorter than 2, yet only required is reported: a field gives at most
// one failure, while later fields are still checked.
TEST_F(ValidatorTest, EveryFieldIsCheckedInFieldOrderWithTheFirstFailingRule) {
  const auto failures = ValidateStruct(UserLoginRequest{"", ""});
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[0], (ErrorResponse{"UserLoginRequest.Username", "required", ""}));
  EXPECT_EQ(failures[1], (ErrorResponse{"UserLoginRequest.Password", "required", ""}));
  EXPECT_EQ(utils::FormatErrors(failures), "[UserLoginRequest.Username required, UserLoginRequest.Password required]");
  // The dump is compared as exact text, so key order matters, and a rule without a limit must
  // still write an empty Value.
  EXPECT_EQ(utils::ToJson(failures).dump(),
            R"([{"FailedField":"UserLoginRequest.Username","Tag":"required","Value":""},)"
            R"({"FailedField":"UserLoginRequest.Password","Tag":"required","Value":""}])");
}

// Leading zeros pass, but a sign, point or space fails. Empty input reports required, not
// numericstring.
TEST_F(ValidatorTest, NumericStringAcceptsOnlyAsciiDigits) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"0042", ""}, {"7", ""}, {"42a", "numericstring"}, {" 42", "numericstring"}, {"42 ", "numericstring"},
      {"-42", "numericstring"}, {"4.2", "numericstring"}, {"\xD9\xA4\xD9\xA2", "numericstring"},  // Arabic-Indic 42
      {"", "required"},
  };
  for (const auto& [id, tag] : cases) {
    const auto failures = ValidateStruct(EquipmentRequest{id});
    if (tag.empty()) {
      EXPECT_TRUE(failures.empty()) << id;
    } else {
      ASSERT_EQ(failures.size(), 1u) << id;
      EXPECT_EQ(failures[0], (ErrorResponse{"EquipmentRequest.StockItemId", tag, ""})) << id;
    }
  }
  // The same map covers the other records with a StockItemId.
  EXPECT_EQ(ValidateStruct(GetDocumentationEquipmentRequest{"x1", ""}).at(0).FailedField,
            "GetDocumentationEquipmentRequest.StockItemId");
}

TEST_F(ValidatorTest, RequiredOnIntegersMeansNotZero) {
  AddNotificationRequest r;
  r.Title = "hello";
  r.Type = 0;
  ASSERT_EQ(ValidateStruct(r), (std::vector<ErrorResponse>{{"AddNotificationRequest.Type", "required", ""}}));
  r.Type = 1;
  EXPECT_TRUE(ValidateStruct(r).empty());
  r.Type = 255;
  // 255 two-byte characters make 510 bytes and still pass; the appended x makes 256 characters and
  // fails.
  r.Title = repeat("\xC3\xA9", 255);
  EXPECT_TRUE(ValidateStruct(r).empty());
  r.Title += "x";
  EXPECT_EQ(ValidateStruct(r), (std::vector<ErrorResponse>{{"AddNotificationRequest.Title", "max", "255"}}));
}

TEST_F(ValidatorTest, RequiredOnRawJsonMeansTheKeyWasGiven) {
  ApiGroupTaskRequest r{"cat", "group", "desc", {}};
  EXPECT_EQ(ValidateStruct(r), (std::vector<ErrorResponse>{{"ApiGroupTaskRequest.GlobalInputs", "required", ""}}));
  // An explicit JSON null counts as given, unlike the default RawJson above.
  r.GlobalInputs = RawJson{"null", true};
  EXPECT_TRUE(ValidateStruct(r).empty());
  r.GlobalInputs = RawJson{"[]", true};
  EXPECT_TRUE(ValidateStruct(r).empty());
}

TEST_F(ValidatorTest, EquipmentRulesApplyOnlyToFieldsTheRecordHas) {
  EditEquipmentDocumentationRequest edit;  // no StockItemId, and DocumentationId has no rule
  edit.Type = 2;
  edit.Title = repeat("t", 60);
  edit.Notes = RawJson{"[]", true};
  EXPECT_TRUE(ValidateStruct(edit).empty());
  edit.Title += "t";
  edit.Notes = {};
  EXPECT_EQ(ValidateStruct(edit),
            (std::vector<ErrorResponse>{{"EditEquipmentDocumentationRequest.Title", "max", "60"},
                                        {"EditEquipmentDocumentationRequest.Notes", "required", ""}}));

  // Left at its defaults, so each field with a rule must fail. Only name and tag are collected;
  // Value is not compared here.
  CreateEquipmentDocumentationRequest create;
  const auto failures = ValidateStruct(create);
  std::vector<std::string> fields;
  for (const auto& f : failures) fields.push_back(f.FailedField + " " + f.Tag);
  EXPECT_EQ(fields, (std::vector<std::string>{"CreateEquipmentDocumentationRequest.StockItemId required",
                                              "CreateEquipmentDocumentationRequest.Type required",
                                              "CreateEquipmentDocumentationRequest.Title required",
                                              "CreateEquipmentDocumentationRequest.Notes required"}));
}

TEST_F(ValidatorTest, RecordsWithoutRulesAlwaysPass) {
  EXPECT_TRUE(ValidateStruct(PageQuery{-5}).empty());
  EXPECT_TRUE(ValidateStruct(MachinesBody{}).empty());
  // Type and Title are filled because they do have rules.
  AddNotificationRequest r{1, {}, "", {}, "t"};  // the addressing fields carry no rule
  EXPECT_TRUE(ValidateStruct(r).empty());
}

TEST(CodePointCountTest, IllFormedBytesCountOneEach) {
  EXPECT_EQ(utils::CodePointCount(""), 0u);
  // The literal is split because b is a hex digit and would otherwise be read as part of the \xBC
  // escape. Four bytes give 3 code points.
  EXPECT_EQ(utils::CodePointCount("a\xC3\xBC" "b"), 3u);
  EXPECT_EQ(utils::CodePointCount("\xFF\xFE"), 2u);
  EXPECT_EQ(utils::CodePointCount("\xC3"), 1u);              // truncated sequence
  EXPECT_EQ(utils::CodePointCount("\xE0\x80\xAF"), 3u);      // overlong "/"
  EXPECT_EQ(utils::CodePointCount("\xED\xA0\x80"), 3u);      // surrogate
}

}  // namespace
