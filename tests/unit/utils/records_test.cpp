/*
 * Checks how described records become JSON and how JSON is read back into them. Part and Machine
 * are described with OPSDESK_DESCRIBE, which lists their fields and any key that differs from the
 * field name, and ToJson and DecodeJsonLenient work from that list. The response tests pin exact
 * output text, because clients can tell an unassigned list (null) from an empty one ([]).
 */
#include <gtest/gtest.h>

#include "modules/structs/requests.hpp"

// Records described here the way any module describes its own.
namespace fields_test {

struct Part {
  std::string Name;
  bool Spare = false;
};

// Brings together the kinds of field under test: text, unsigned number, nested record, list of
// records, raw JSON text, parsed JSON and time.
struct Machine {
  std::string Serial;
  std::uint64_t Hours = 0;
  Part Main;
  structs::List<Part> Parts;
  structs::RawJson Settings;
  structs::Json Extra;
  structs::TimePoint Seen = structs::ZeroTime();
};

// The tag argument selects the overload. Argument-dependent lookup also searches the namespace of
// the tag's type argument, so these belong in the namespace of the records.
const structs::RecordInfo& describeRecord(std::type_identity<Part>);
const structs::RecordInfo& describeRecord(std::type_identity<Machine>);

// jsonKey replaces the key in JSON: Serial is written as serial_no, while Hours, which has none,
// keeps its name.
OPSDESK_DESCRIBE(Part, "", field<&Part::Name>("Name").jsonKey("name"), field<&Part::Spare>("Spare").jsonKey("spare"))
OPSDESK_DESCRIBE(Machine, "", field<&Machine::Serial>("Serial").jsonKey("serial_no"), field<&Machine::Hours>("Hours"),
                 field<&Machine::Main>("Main"), field<&Machine::Parts>("Parts"),
                 field<&Machine::Settings>("Settings"), field<&Machine::Extra>("Extra"),
                 field<&Machine::Seen>("Seen"))

}  // namespace fields_test

namespace {

using namespace structs;

TEST(FieldsTest, EncodingFollowsTheDescriptionForEveryKindOfField) {
  fields_test::Machine m;
  m.Serial = "S1";
  // The largest unsigned 64-bit value; a detour through a signed integer or a double would change
  // it.
  m.Hours = 18446744073709551615u;
  m.Main = {"pump", true};
  EXPECT_EQ(ToJson(m).dump(),
            R"({"serial_no":"S1","Hours":18446744073709551615,"Main":{"name":"pump","spare":true},"Parts":null,)"
            R"("Settings":null,"Extra":null,"Seen":"0001-01-01T00:00:00Z"})");

  m.Parts = std::vector<fields_test::Part>{{"belt", false}};
  // The stored text has blanks, yet the dump below has none: ToJson turns the text into a Json
  // value instead of copying it.
  m.Settings = RawJson{R"( {"a": [1, 2]} )", true};
  m.Extra = Json::parse(R"({"z":1,"a":2})");
  const Json j = ToJson(m);
  EXPECT_EQ(j["Parts"].dump(), R"([{"name":"belt","spare":false}])");
  EXPECT_EQ(j["Settings"].dump(), R"({"a":[1,2]})");
  EXPECT_EQ(j["Extra"].dump(), R"({"z":1,"a":2})");  // key order kept
  // A plain empty vector gives [], unlike a List member that was never assigned.
  EXPECT_EQ(ToJson(std::vector<fields_test::Machine>{}).dump(), "[]");
}

TEST(FieldsTest, LenientDecodingMatchesKeysWithoutCaseAndKeepsWhatItCannotRead) {
  fields_test::Machine m;
  m.Main.Name = "kept";
  m.Parts = std::vector<fields_test::Part>{{"old", false}};
  // In main, Spare is read although the name beside it has the wrong type: a bad value costs only
  // its own field.
  DecodeJsonLenient(Json::parse(R"({"SERIAL_NO":"S2","main":{"name":7,"Spare":true},)"
                                R"("parts":[{"NAME":"new"},5],"extra":[1],"unknown":1})"),
                    Ref(m));
  EXPECT_EQ(m.Serial, "S2");
  EXPECT_EQ(m.Main.Name, "kept");  // a number for text is not read
  EXPECT_TRUE(m.Main.Spare);
  ASSERT_EQ(m.Parts.size(), 2u);  // an array replaces the list; an element that is no object stays empty
  EXPECT_EQ(m.Parts[0].Name, "new");
  EXPECT_EQ(m.Parts[1].Name, "");
  EXPECT_EQ(m.Extra.dump(), "[1]");

  DecodeJsonLenient(Json::parse(R"({"Parts":null})"), Ref(m));
  EXPECT_TRUE(m.Parts.writtenAsNull());  // null clears the list: it reads as never given
}

TEST(ResponseJsonTest, ListsAreNullUntilAssignedAndKeysFollowFieldOrder) {
  UserInfoResponse info;
  info.UserId = "u";
  info.Permissions = std::vector<std::string>{};  // assigned, even empty: []
  EXPECT_EQ(ToJson(info).dump(),
            R"({"UserId":"u","Username":"","Avatar":"","Permissions":[],"AvailableCategories":null,)"
            R"("Users":null,"TotalNotifications":0})");

  AllUsers user;
  user.Id = "1";
  user.ConnectionStatus = 1;
  info.Users = std::vector<AllUsers>{user};
  EXPECT_EQ(ToJson(info)["Users"].dump(),
            R"([{"Id":"1","RoleId":"","Avatar":"","Username":"","ConnectionStatus":1,"Deactivated":false,)"
            R"("LastOnline":"0001-01-01T00:00:00Z"}])");
}

TEST(ResponseJsonTest, TableRecordsInsideResponses) {
  EquipmentDocumentationResponse docs;
  docs.Status = 404;
  EXPECT_EQ(ToJson(docs).dump(), R"({"Status":404,"Documentations":null,"TotalPages":0})");

  NotificationsResponse page;
  database::Notification n;
  n.Id = "n1";
  n.Type = 2;
  page.Notifications = std::vector<database::Notification>{n};
  page.TotalPages = 1;
  EXPECT_EQ(ToJson(page).dump(),
            R"({"Notifications":[{"Id":"n1","Type":2,"UserId":"","Title":"","CreatedAt":"0001-01-01T00:00:00Z"}],)"
            R"("TotalPages":1})");

  GroupTasksResponse tasks;
  const Json j = ToJson(tasks);
  // A nested record is written out even when nothing in it was set; only the list inside it is
  // null.
  EXPECT_EQ(j["CategoryGroup"].dump(), R"({"category":"","groups":null})");
  EXPECT_TRUE(j["GroupTasks"].is_null());

  // The empty braces leave the list unassigned, hence null and not [].
  RolePermissions none{"r1", {}};
  EXPECT_EQ(ToJson(none).dump(), R"({"RoleId":"r1","Permissions":null})");
}

}  // namespace
