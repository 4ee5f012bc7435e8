/*
 * Feeds hand-built requests to the body, query and route parameter parsers and checks the filled
 * structs, the returned error and the log line. bodyRequest() builds the input of the body tests,
 * and the Content-Type it sets picks the JSON, form, multipart or XML decoder. Parsing runs before
 * validation and each stage has its own message, which tells the tests which of the two refused
 * the input. ValidatorInit() has to run before input is validated, so the fixture and the route
 * parameter test both call it.
 */
#include <gtest/gtest.h>

#include "modules/utils/utils.hpp"
#include "utils/log_capture.hpp"

namespace {

using namespace structs;
using platform::http::Request;
using testing_utils::LogCapture;

// An empty contentType adds no header at all, rather than a header with an empty value.
Request bodyRequest(std::string contentType, std::string body) {
  Request r;
  r.method = "POST";
  if (!contentType.empty()) r.headers.emplace_back("Content-Type", std::move(contentType));
  r.body = std::move(body);
  return r;
}

class BodyParsingTest : public ::testing::Test {
 protected:
  // Once for the whole suite is enough; BodyParserHelper validates what it has parsed, so even
  // tests about decoding need it.
  static void SetUpTestSuite() { utils::ValidatorInit(); }
};

TEST_F(BodyParsingTest, JsonKeysMatchWithoutRegardToCase) {
  UserLoginRequest r;
  // The name has two characters because validation runs here too and refuses a shorter one
  // (min=2).
  ASSERT_FALSE(utils::BodyParserHelper(bodyRequest("application/json", R"({"uSeRnAmE":"ab","PASSWORD":"cHc="})"), r));
  EXPECT_EQ(r.Username, "ab");
  EXPECT_EQ(r.Password, "cHc=");

  // Explicit keys ("stockItemId") match the same way; unknown keys are ignored.
  CreateEquipmentDocumentationRequest c;
  ASSERT_FALSE(utils::BodyParserHelper(
      bodyRequest("application/json", R"({"STOCKITEMID":"12","Type":3,"title":"T","notes":[],"x":{"y":[1]}})"), c));
  EXPECT_EQ(c.StockItemId, "12");
  EXPECT_EQ(c.Type, 3);
  EXPECT_EQ(c.Title, "T");
}

TEST_F(BodyParsingTest, ContentTypeSelectsTheDecoder) {
  struct Case {
    std::string contentType;
    bool ok;
  };
  // Letter case, a blank before the semicolon and quotes around the charset make no difference,
  // and a subtype ending in +json counts as JSON. application/jsonx shows that merely starting
  // like the right type is not enough.
  const std::vector<Case> cases = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"Application/JSON ; charset=\"utf-8\"", true},
      {"application/vnd.api+json", true},
      {"application/problem+json; charset=utf-8", true},
      {"", false},  // no Content-Type header at all
      {"text/plain", false},
      {"application/jsonx", false},
      {"application/octet-stream", false},
      {"application/json; charset", false},  // malformed parameter
  };
  for (const auto& c : cases) {
    UserLoginRequest r;
    LogCapture log;
    // The body is the same valid one each time, so only the Content-Type can decide the result.
    const auto err = utils::BodyParserHelper(bodyRequest(c.contentType, R"({"Username":"ab","Password":"x"})"), r);
    EXPECT_EQ(!err, c.ok) << c.contentType;
    if (err) {
      EXPECT_EQ(err->message, "Failed to parse body") << c.contentType;
      EXPECT_TRUE(log.contains("Failed to parse body, err: ")) << log.all();
    }
  }
}

TEST_F(BodyParsingTest, JsonTypeMismatchesFailWithoutQuotingValues) {
  // Each body is well-formed JSON with one value of the wrong type for AddNotificationRequest.
  const std::vector<std::string> bodies = {
      R"({"Type":"1","Title":"t"})",        R"({"Type":256,"Title":"t"})",   R"({"Type":-1,"Title":"t"})",
      R"({"Type":1.5,"Title":"t"})",        R"({"Type":1e0,"Title":"t"})",   R"({"Type":true,"Title":"t"})",
      R"({"Type":1,"Title":987654321})",    R"({"Type":1,"Title":["t"]})",   R"({"Type":1,"Title":"t","UserIds":"u"})",
      R"({"Type":1,"Title":"t","UserIds":[7]})", R"({"Type":1,"Title":"t","RoleIds":{}})",
      R"([{"Type":1,"Title":"t"}])",        R"("text")",                     R"({"Type":1,"Title":"t"} x)",
      R"({"Type":1,"Title":"t")",           "",                              "{\"Title\":\"\xFF\"}",
  };
  // 256 and -1 are out of range for Type; 1.5 and 1e0 show that a number written with a fraction
  // or an exponent is refused, even when its value is whole. The last four bodies fail as JSON:
  // text after the object, a missing brace, no content, and a byte that is not UTF-8.
  for (const auto& body : bodies) {
    AddNotificationRequest r;
    LogCapture log;
    const auto err = utils::BodyParserHelper(bodyRequest("application/json", body), r);
    ASSERT_TRUE(err) << body;
    EXPECT_EQ(err->message, "Failed to parse body") << body;
    // 987654321 is the Title in one of the bodies. The log may say what kind of mismatch it was,
    // but must not repeat what the client sent.
    EXPECT_EQ(log.all().find("987654321"), std::string::npos) << log.all();
  }

  MachinesBody m;
  EXPECT_TRUE(utils::BodyParserHelper(bodyRequest("application/json", R"({"Location":"5"})"), m));
  // The first element is fine; one wrong element fails the whole list.
  EXPECT_TRUE(utils::BodyParserHelper(bodyRequest("application/json", R"({"WhitelistParts":[1,"2"]})"), m));
  // 9223372036854775808 is 2^63, one more than a signed 64-bit integer can hold. It must be
  // refused, not wrapped to a negative number.
  EXPECT_TRUE(utils::BodyParserHelper(bodyRequest("application/json", R"({"Location":9223372036854775808})"), m));
}

TEST_F(BodyParsingTest, NullAndAbsentKeysLeaveFieldsAndListsRememberPresence) {
  MachinesBody m;
  ASSERT_FALSE(utils::BodyParserHelper(
      bodyRequest("application/json", R"({"Location":-3,"WhitelistParts":[],"BlacklistParts":null})"), m));
  EXPECT_EQ(m.Location, -3);
  // An empty array counts as given, while null leaves the list as if its key were missing.
  EXPECT_TRUE(m.WhitelistParts.present);
  EXPECT_TRUE(m.WhitelistParts.empty());
  EXPECT_FALSE(m.BlacklistParts.present);

  // Parses into the same m on purpose: only a struct that already holds values can show what a
  // body leaves alone.
  ASSERT_FALSE(utils::BodyParserHelper(bodyRequest("application/json", R"({"blacklistparts":[7,8]})"), m));
  EXPECT_EQ(m.BlacklistParts, (std::vector<std::int64_t>{7, 8}));
  EXPECT_EQ(m.Location, -3);  // absent: unchanged

  MachinesBody empty;
  // A bare null is accepted as a body and sets nothing, unlike the bare string and the array
  // refused in the mismatch test.
  ASSERT_FALSE(utils::BodyParserHelper(bodyRequest("application/json", "null"), empty));
  EXPECT_EQ(empty.Location, 0);
}

TEST_F(BodyParsingTest, RawJsonKeepsTheValueTextVerbatim) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"([ {"a" : "b"} , {"c":"}]\"{"} ])", R"([ {"a" : "b"} , {"c":"}]\"{"} ])"},
      {"  \"text\"\n", "\"text\""},
      {"null", "null"},
      {"-1.50e+3", "-1.50e+3"},
      {R"({"nested":[[[]]],"u":"\u00e9"})", R"({"nested":[[[]]],"u":"\u00e9"})"},
  };
  for (const auto& [value, kept] : cases) {
    ApiGroupTaskRequest r;
    // The After key behind the value means that its end must be found exactly, or the rest of the
    // object would not parse.
    const std::string body =
        R"({"Category":"c","GroupId":"g","Description":"d","globalinputs":)" + value + R"(,"After":1})";
    ASSERT_FALSE(utils::BodyParserHelper(bodyRequest("application/json", body), r)) << body;
    // Holds for the null case too: a raw field keeps the text null and counts as given, where a
    // list would read as absent.
    EXPECT_TRUE(r.GlobalInputs.present);
    EXPECT_EQ(r.GlobalInputs.text, kept);
  }

  // Absent: not present, so "required" fails validation (not parsing).
  ApiGroupTaskRequest r;
  LogCapture log;
  const auto err =
      utils::BodyParserHelper(bodyRequest("application/json", R"({"Category":"c","GroupId":"g","Description":"d"})"), r);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "Failed to validate body");
  // The three parts are the field, the rule and the rule's parameter; required takes none, so the
  // last is empty.
  EXPECT_EQ(err->failures, (std::vector<utils::ErrorResponse>{{"ApiGroupTaskRequest.GlobalInputs", "required", ""}}));
  EXPECT_TRUE(log.contains("Failed to validate body, err: [ApiGroupTaskRequest.GlobalInputs required]")) << log.all();
}

TEST_F(BodyParsingTest, ValidationFailureIsLoggedWithTheFailureList) {
  UserLoginRequest r;
  LogCapture log;
  // One character for Username breaks its minimum of 2, and the log joins rule and parameter as
  // min=2.
  const auto err = utils::BodyParserHelper(bodyRequest("application/json", R"({"Username":"a","Password":"x"})"), r);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "Failed to validate body");
  EXPECT_TRUE(log.contains("Failed to validate body, err: [UserLoginRequest.Username min=2]")) << log.all();
}

TEST_F(BodyParsingTest, UrlEncodedForm) {
  AddNotificationRequest r;
  // Repeated keys add to the list whatever their case, so UserIds=a and userids=b give a and b.
  // The empty piece between the two ampersands is skipped, while RoleIds= adds one empty string. A
  // plus becomes a blank, and %C3%B6 becomes the two UTF-8 bytes of one letter.
  ASSERT_FALSE(utils::BodyParserHelper(
      bodyRequest("application/x-www-form-urlencoded",
                  "type=4&title=Hello+W%C3%B6rld%21&UserIds=a&userids=b&&RoleIds=&unknown=1"),
      r));
  EXPECT_EQ(r.Type, 4);
  EXPECT_EQ(r.Title, "Hello W\xC3\xB6rld!");
  EXPECT_EQ(r.UserIds, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r.RoleIds, (std::vector<std::string>{""}));

  // The first two fail on the number, as text and as out of range; the last two have a percent
  // sign without two hex digits after it.
  for (std::string body : {"type=x&title=t", "type=256&title=t", "type=1&title=%zz", "type=1&title=%4"}) {
    AddNotificationRequest bad;
    const auto err = utils::BodyParserHelper(bodyRequest("application/x-www-form-urlencoded", body), bad);
    ASSERT_TRUE(err) << body;
    EXPECT_EQ(err->message, "Failed to parse body") << body;
  }
}

TEST_F(BodyParsingTest, MultipartFormFields) {
  const std::string body =
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"Username\"\r\n\r\n"
      "ab\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"password\"\r\n\r\n"
      "line1\r\nline2\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"Username\"; filename=\"u.txt\"\r\n"
      "Content-Type: text/plain\r\n\r\n"
      "not a field\r\n"
      "--XyZ--\r\n";
  UserLoginRequest r;
  ASSERT_FALSE(utils::BodyParserHelper(bodyRequest("multipart/form-data; boundary=XyZ", body), r));
  EXPECT_EQ(r.Username, "ab");  // the file part with the same name is not a field
  // The line break between the two lines is content; the one just before the boundary belongs to
  // the boundary and is dropped.
  EXPECT_EQ(r.Password, "line1\r\nline2");

  UserLoginRequest truncated;
  // The last 9 characters are the closing --XyZ-- (7) and its line break (2), so the body stops
  // without a final boundary.
  const auto err = utils::BodyParserHelper(
      bodyRequest("multipart/form-data; boundary=XyZ", body.substr(0, body.size() - 9)), truncated);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "Failed to parse body");
}

TEST_F(BodyParsingTest, XmlWithCaseInsensitiveNamesAndNoDoctype) {
  CreateEquipmentDocumentationRequest r;
  // The root is called Doc, which is not the name of the struct, and is accepted; the unknown
  // Other is ignored. Blanks around the 7 do not stop it from being read as a number, and the
  // CDATA text reaches Notes unchanged as raw JSON.
  ASSERT_FALSE(utils::BodyParserHelper(
      bodyRequest("application/xml; charset=utf-8",
                  "<?xml version=\"1.0\"?><Doc><STOCKITEMID>42</STOCKITEMID><type> 7 </type>"
                  "<Title>A &amp; B</Title><notes><![CDATA[[{\"Image\":\"\"}]]]></notes><Other>1</Other></Doc>"),
      r));
  EXPECT_EQ(r.StockItemId, "42");
  EXPECT_EQ(r.Type, 7);
  EXPECT_EQ(r.Title, "A & B");
  EXPECT_TRUE(r.Notes.present);
  EXPECT_EQ(r.Notes.text, "[{\"Image\":\"\"}]");

  UserLoginRequest l;
  ASSERT_FALSE(utils::BodyParserHelper(
      bodyRequest("text/xml", "<UserLoginRequest><username>ab</username><password>x</password></UserLoginRequest>"), l));
  EXPECT_EQ(l.Username, "ab");

  // The first two carry a DOCTYPE: in one, &b; stands for five copies of a ten-letter entity, and
  // the other names a local file. The rest are an unclosed root, an empty body and text where Type
  // needs a number.
  const std::vector<std::string> refused = {
      "<!DOCTYPE r [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;\">]><r><Username>&b;</Username></r>",
      "<!DOCTYPE r SYSTEM \"file:///etc/passwd\"><r><Username>ab</Username></r>",
      "<r><Username>ab</Username>",
      "",
      "<r><Type>x</Type></r>",
  };
  for (const auto& xml : refused) {
    CreateEquipmentDocumentationRequest bad;
    const auto err = utils::BodyParserHelper(bodyRequest("application/xml", xml), bad);
    ASSERT_TRUE(err) << xml;
    EXPECT_EQ(err->message, "Failed to parse body") << xml;
  }
}

TEST(QueryParsingTest, IntegerFieldsNeedIntegers) {
  struct Case {
    std::string query;
    bool ok;
    std::int64_t page;
  };
  // An empty query, an empty value and an unrelated key all succeed with Page at 0. By contrast
  // %20 decodes to a blank, which is no number, and 99999999999999999999 does not fit in 64 bits.
  const std::vector<Case> cases = {
      {"page=3", true, 3},   {"PAGE=2&x=y", true, 2}, {"", true, 0},          {"page=", true, 0},
      {"page=-1", true, -1}, {"other=abc", true, 0},  {"page=abc", false, 0}, {"page=1.5", false, 0},
      {"page=3x", false, 0}, {"page=%20", false, 0},  {"page=99999999999999999999", false, 0},
  };
  for (const auto& c : cases) {
    Request req;
    req.query = c.query;
    PageQuery q;
    LogCapture log;
    const auto err = utils::QueryParserHelper(req, q);
    EXPECT_EQ(!err, c.ok) << c.query;
    if (c.ok) {
      EXPECT_EQ(q.Page, c.page) << c.query;
    } else {
      EXPECT_EQ(err->message, "Failed to parse query");
      EXPECT_TRUE(log.contains("Failed to parse query, err: ")) << log.all();
    }
  }
}

TEST(ParamsParsingTest, RouteParametersFillFieldsByName) {
  // This test does not use the body fixture, so it prepares the validator itself.
  utils::ValidatorInit();
  Request req;
  req.params = {{"stockItemId", "0042"}, {"documentationId", "d-1"}};
  GetDocumentationEquipmentRequest r;
  ASSERT_FALSE(utils::ParamsParserHelper(req, r));
  // The field is text, so the leading zeros must survive.
  EXPECT_EQ(r.StockItemId, "0042");
  EXPECT_EQ(r.DocumentationId, "d-1");

  Request session;
  session.params = {{"idForDeletion", "abc"}};
  UserSignOutSessionRequest s;
  ASSERT_FALSE(utils::ParamsParserHelper(session, s));
  EXPECT_EQ(s.IdForDeletion, "abc");

  Request bad;
  // 12ab fits a text field, so parsing succeeds and the numericstring rule refuses it; hence the
  // validate message below, not a parse message.
  bad.params = {{"stockItemId", "12ab"}};
  EquipmentRequest e;
  LogCapture log;
  const auto err = utils::ParamsParserHelper(bad, e);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "Failed to validate params");
  EXPECT_TRUE(log.contains("Failed to validate params, err: [EquipmentRequest.StockItemId numericstring]"))
      << log.all();
}

TEST(JsonRecordTest, GroupTaskStepFileRoundTrip) {
  GroupTaskStepFile f;
  // FromJson yields true on success, the reverse of the parser helpers, whose result is an error
  // that is empty on success.
  ASSERT_TRUE(utils::FromJson(R"({"originalfilename":"a b.txt","SystemFileName":"x.txt"})", f));
  EXPECT_EQ(f.OriginalFileName, "a b.txt");
  // Reading ignores the case of keys but writing uses the described name, so originalfilename
  // comes back as OriginalFileName.
  EXPECT_EQ(ToJson(f).dump(), R"({"OriginalFileName":"a b.txt","SystemFileName":"x.txt"})");
}

}  // namespace
