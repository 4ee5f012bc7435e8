/*
 * Checks how records turn into JSON, table definitions and SQL statements, and how they are
 * rebuilt from JSON and from row cells, with no database server involved. The JSON and schema
 * tests compare returned values and text directly. The statement and reading tests hand a
 * FakeDatabase to the functions under test, then look at the statements it recorded or at what was
 * made of the cells it was given. That fake hands out queued results in order, one per query, so
 * each addRows or failNext has to come before the call it is meant for.
 */
#include "modules/database/records.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "database/fake_database.hpp"
#include "base/tz_guard.hpp"
#include "modules/structs/requests.hpp"

namespace {

using namespace database;
using platform::db::Null;
using structs::TimePoint;
using testing_db::FakeDatabase;

// Builds the instant from UTC calendar fields through sys_days, so the result does not depend on
// the process time zone. Fields are simply added up, so an hour of 24 would roll into the next
// day. The last argument counts milliseconds: 120 means 0.120 s.
TimePoint utcTime(int y, unsigned mo, unsigned d, int h, int mi, int s, long ms = 0) {
  using namespace std::chrono;
  return TimePoint{sys_days{year{y} / mo / d}} + hours{h} + minutes{mi} + seconds{s} + milliseconds{ms};
}

// Returns keys in the order the object iterates them. The comparison with field order below
// therefore also requires Json to keep insertion order; an object sorted by key would put Category
// before Id.
std::vector<std::string> keysOf(const Json& j) {
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

// --- JSON form ---------------------------------------------------------------------------------

TEST(RecordJsonTest, EncodesFieldNamesInFieldOrderWithRfc3339Times) {
  // The expected times are written in UTC with a Z suffix, so the zone is named here and not taken
  // from the machine running the test.
  TzGuard tz("UTC0");
  GroupTasks t;
  t.Id = "t1";
  t.Status = 3;
  t.GlobalInputs = R"({"a":1})";
  // The 120 ms show up as ".12" in the expected text: trailing zeros of the fraction are dropped.
  t.StartedAt = utcTime(2024, 5, 6, 7, 8, 9, 120);
  t.RememberId = "r-7";

  const Json j = ToJson(t);
  EXPECT_EQ(keysOf(j), (std::vector<std::string>{"Id", "CreatorUserId", "Category", "GroupId", "GroupName",
                                                 "Description", "CurrentTasksStep", "NumberOfSteps", "Status",
                                                 "GlobalInputs", "StartedAt", "EndedAt", "RememberId"}));
  EXPECT_EQ(j["Status"], 3);
  // The library treats signed 3 and unsigned 3 as equal, so the check above would pass for either;
  // this one pins the stored number type.
  EXPECT_TRUE(j["Status"].is_number_unsigned());
  EXPECT_EQ(j["GlobalInputs"], R"({"a":1})");  // JSON text stays text
  EXPECT_EQ(j["StartedAt"], "2024-05-06T07:08:09.12Z");
  // EndedAt was not set. An unset time is still sent, as the first instant of year 1, and is
  // neither left out nor written as null.
  EXPECT_EQ(j["EndedAt"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(j["RememberId"], "r-7");  // not stored, but sent

  Role r;
  r.Master = true;
  r.SortingOrder = -4;
  const Json rj = ToJson(r);
  EXPECT_EQ(rj["Master"], true);
  EXPECT_EQ(rj["SortingOrder"], -4);
  // An empty list has to encode as an array; clients would otherwise have to handle null as well.
  EXPECT_EQ(DumpJson(ToJson(std::vector<Role>{})), "[]");
}

TEST(RecordJsonTest, DumpReplacesInvalidUtf8InsteadOfThrowing) {
  GroupTaskSteps s;
  // The byte 0xFF cannot occur in valid UTF-8, and the JSON library's default dump throws on it.
  // The expected bytes EF BF BD are the UTF-8 form of U+FFFD, the replacement character, with the
  // text on both sides kept.
  s.Log = "out\xFF" "put";
  const std::string text = DumpJson(ToJson(s));
  EXPECT_NE(text.find("\"Log\":\"out\xEF\xBF\xBDput\""), std::string::npos);
}

TEST(RecordJsonTest, DecodesKeysRegardlessOfCase) {
  // The zone is one with summer time, while the input carries its own offset. The offset decides
  // the instant: 14:00:00.5 at +02:00 is 12:00:00.500 UTC.
  TzGuard tz("CET-1CEST,M3.5.0,M10.5.0/3");
  const auto j = nlohmann::json::parse(R"({
    "id": "u1", "ROLEID": "r1", "username": "ann", "Deactivated": true,
    "lastonline": "2024-07-15T14:00:00.5+02:00", "Unknown": 5, "Email": null
  })");
  User u;
  // Set beforehand so that a null which cleared the field could be told apart from one that was
  // skipped.
  u.Email = "kept@example.com";
  // Success here also covers the key "Unknown", which matches no field and must not make the
  // decode fail.
  ASSERT_TRUE(FromJson(j, u));
  EXPECT_EQ(u.Id, "u1");
  EXPECT_EQ(u.RoleId, "r1");
  EXPECT_EQ(u.Username, "ann");
  EXPECT_TRUE(u.Deactivated);
  EXPECT_EQ(u.LastOnline, utcTime(2024, 7, 15, 12, 0, 0, 500));
  EXPECT_EQ(u.Email, "kept@example.com");  // null leaves the field alone
}

struct WrongTypeCase {
  const char* json;
  // Name that the error message has to contain, so a caller can tell which field was wrong.
  const char* field;
};

TEST(RecordJsonTest, WrongTypesAreErrorsAndOtherFieldsStillDecode) {
  const WrongTypeCase cases[] = {
      {R"({"Name":"n","UsageCount":"5"})", "UsageCount"},        // text into a number
      {R"({"Name":"n","UsageCount":-1})", "UsageCount"},         // negative into unsigned
      {R"({"Name":"n","UsageCount":1.5})", "UsageCount"},        // fraction into an integer
      {R"({"Name":"n","Token":5})", "Token"},                    // number into text
      {R"({"Name":"n","LastUsed":"yesterday"})", "LastUsed"},    // not RFC 3339
      {R"({"Name":"n","LastUsed":1700000000})", "LastUsed"},     // number into a time
      {R"({"Name":"n","Id":["x"]})", "Id"},                      // array into text
  };
  for (const auto& c : cases) {
    // A fresh record for each case, so the "n" checked below can only come from the decode that
    // failed. A failed decode may thus leave a partly filled record, and callers must test the
    // result before using it.
    UserApiKey k;
    auto r = FromJsonText(c.json, k);
    ASSERT_FALSE(r) << c.json;
    EXPECT_NE(r.error().find(c.field), std::string::npos) << r.error();
    EXPECT_EQ(k.Name, "n") << c.json;
  }

  // The same record is used for three decodes. 255 is the largest value the field takes; 256 would
  // wrap to 0 and true would become 1 if they were converted, yet Type must still be 255 at the
  // end, so a rejected value leaves the field as it was.
  Notification n;
  EXPECT_TRUE(FromJsonText(R"({"Type":255})", n));
  EXPECT_FALSE(FromJsonText(R"({"Type":256})", n));
  EXPECT_FALSE(FromJsonText(R"({"Type":true})", n));
  EXPECT_EQ(n.Type, 255);
  User d;
  // Booleans are as strict in the other direction: the number 1 does not count as true.
  EXPECT_FALSE(FromJsonText(R"({"Deactivated":1})", d));

  User u;
  // Valid JSON that is not an object is refused, and text that does not parse comes back as an
  // error result and not as an exception.
  EXPECT_FALSE(FromJsonText("[1,2]", u));
  EXPECT_FALSE(FromJsonText("{not json", u));
}

// --- Generated schema ------------------------------------------------------------------------

// The column types every table is created with. Stored data and the start-up migration of existing
// databases depend on each of them (longtext against text: a `text` column holds 65,535 bytes); a
// change here is a schema change.
TEST(RecordSchemaTest, EveryTableIsCreatedWithItsColumnTypes) {
  // Pairs the SQL built from a record type with the literal it must equal; the record name only
  // labels a failure.
  struct Case {
    const char* record;
    std::string generated;
    std::string expected;
  };
  const Case cases[] = {
      {"User", CreateTableSql<User>(),
       "CREATE TABLE IF NOT EXISTS `users` (`id` varchar(191) NOT NULL, `role_id` longtext NULL, "
       "`avatar` longtext NULL, `username` longtext NULL, `email` longtext NULL, "
       "`password` longtext NULL, `deactivated` boolean NULL, `last_online` datetime(3) NULL, "
       "`updated_at` datetime(3) NULL, `created_at` datetime(3) NULL, "
       "PRIMARY KEY (`id`)) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4"},
      {"UserSession", CreateTableSql<UserSession>(),
       "CREATE TABLE IF NOT EXISTS `user_sessions` (`id` varchar(191) NOT NULL, "
       "`id_for_deletion` longtext NULL, `user_id` longtext NULL, `user_agent` longtext NULL, "
       "`last_used` datetime(3) NULL, `expires_at` datetime(3) NULL, "
       "PRIMARY KEY (`id`)) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4"},
      {"GroupTasks", CreateTableSql<GroupTasks>(),
       "CREATE TABLE IF NOT EXISTS `group_tasks` (`id` varchar(191) NOT NULL, "
       "`creator_user_id` longtext NULL, `category` longtext NULL, `group_id` longtext NULL, "
       "`group_name` longtext NULL, `description` longtext NULL, "
       "`current_tasks_step` tinyint unsigned NULL, `number_of_steps` tinyint unsigned NULL, "
       "`status` tinyint unsigned NULL, `global_inputs` json NULL, `started_at` datetime(3) NULL, "
       "`ended_at` datetime(3) NULL, PRIMARY KEY (`id`)) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4"},
      {"GroupTaskSteps", CreateTableSql<GroupTaskSteps>(),
       "CREATE TABLE IF NOT EXISTS `group_task_steps` (`id` varchar(191) NOT NULL, "
       "`group_tasks_id` longtext NULL, `creator_user_id` longtext NULL, `step` tinyint unsigned NULL, "
       "`status` tinyint unsigned NULL, `log` text NULL, `inputs` text NULL, `files` text NULL, "
       "`started_at` datetime(3) NULL, `ended_at` datetime(3) NULL, "
       "PRIMARY KEY (`id`)) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4"},
      {"Scanner", CreateTableSql<Scanner>(),
       "CREATE TABLE IF NOT EXISTS `scanners` (`id` varchar(191) NOT NULL, `session` longtext NULL, "
       "`name` longtext NULL, `used_by_user_id` longtext NULL, `user_agent` longtext NULL, "
       "`last_used` datetime(3) NULL, `registered_at` datetime(3) NULL, "
       "PRIMARY KEY (`id`)) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4"},
      {"Role", CreateTableSql<Role>(),
       "CREATE TABLE IF NOT EXISTS `roles` (`id` varchar(191) NOT NULL, `master` boolean NULL, "
       "`display_name` longtext NULL, `description` longtext NULL, `sorting_order` bigint NULL, "
       "`updated_at` datetime(3) NULL, `created_at` datetime(3) NULL, "
       "PRIMARY KEY (`id`)) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4"},
      {"RolePermission", CreateTableSql<RolePermission>(),
       "CREATE TABLE IF NOT EXISTS `role_permissions` (`role_id` longtext NULL, "
       "`permission_id` longtext NULL) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4"},
      {"UserApiKey", CreateTableSql<UserApiKey>(),
       "CREATE TABLE IF NOT EXISTS `user_api_keys` (`id` varchar(191) NOT NULL, `token` longtext NULL, "
       "`user_id` longtext NULL, `name` longtext NULL, `usage_count` bigint unsigned NULL, "
       "`created_at` datetime(3) NULL, `last_used` datetime(3) NULL, "
       "PRIMARY KEY (`id`)) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4"},
      {"EquipmentDocumentation", CreateTableSql<EquipmentDocumentation>(),
       "CREATE TABLE IF NOT EXISTS `equipment_documentations` (`id` varchar(191) NOT NULL, "
       "`stock_item_id` longtext NULL, `type` tinyint unsigned NULL, `title` longtext NULL, "
       "`notes` longtext NULL, `created_by_user_id` longtext NULL, `created_at` datetime(3) NULL, "
       "`updated_at` datetime(3) NULL, PRIMARY KEY (`id`)) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4"},
      {"Notification", CreateTableSql<Notification>(),
       "CREATE TABLE IF NOT EXISTS `notifications` (`id` varchar(191) NOT NULL, "
       "`type` tinyint unsigned NULL, `user_id` longtext NULL, `title` longtext NULL, "
       "`created_at` datetime(3) NULL, PRIMARY KEY (`id`)) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4"},
      {"LogManagerServerConnection", CreateTableSql<LogManagerServerConnection>(),
       "CREATE TABLE IF NOT EXISTS `log_manager_server_connections` (`id` varchar(191) NOT NULL, "
       "`display_name` longtext NULL, `address` longtext NULL, `created_at` datetime(3) NULL, "
       "PRIMARY KEY (`id`)) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4"},
  };
  // Whole strings are compared, so column order, nullability, key and table options count as much
  // as the types. RolePermission has no id column and therefore no primary key, and RememberId of
  // GroupTasks has no column although its JSON form includes it.
  for (const auto& c : cases) EXPECT_EQ(c.generated, c.expected) << c.record;
  EXPECT_EQ(ColumnType(Kind::Text), "text");
  EXPECT_EQ(ColumnType(Kind::LongText), "longtext");
}

// --- Generated statements --------------------------------------------------------------------

// Text that would change a statement if it were spliced into it.
const std::string kHostile = "x'); DROP TABLE `users`; -- \\";

// Substring search over the SQL text of all statements recorded so far.
bool sqlHolds(const FakeDatabase& db, std::string_view text) {
  for (const auto& s : db.statements)
    if (s.sql.find(text) != std::string::npos) return true;
  return false;
}

// Looks for a string parameter equal to the whole text; parameters of other types are skipped.
// Because the match is exact, a value that was escaped, quoted or cut on its way would not be
// found.
bool paramsHold(const FakeDatabase& db, const std::string& text) {
  for (const auto& s : db.statements)
    for (const auto& p : s.params)
      if (const auto* t = std::get_if<std::string>(&p); t && *t == text) return true;
  return false;
}

TEST(RecordStatementTest, ValuesOnlyEverTravelAsBoundParameters) {
  struct Case {
    const char* name;
    // The functions under test return different result types, so each case reduces its own to
    // success or failure.
    std::function<bool(FakeDatabase&)> run;
  };
  User u;
  u.Id = kHostile;
  u.Username = kHostile;
  // Serves as the bound value for the `?` in the conditions, while the record above carries the
  // same text in its fields. That covers both ways a value can enter a statement.
  const Params hostile = {kHostile};
  const Case cases[] = {
      {"Insert", [&](FakeDatabase& db) { return bool(Insert(db, u)); }},
      {"InsertMany",
       [&](FakeDatabase& db) {
         // Two rows, so that values beyond the first row are checked for splicing too.
         std::vector<RolePermission> rows = {{kHostile, kHostile}, {"r", kHostile}};
         return bool(InsertMany<RolePermission>(db, rows));
       }},
      {"UpdateNonZero", [&](FakeDatabase& db) { return bool(UpdateNonZero(db, u, "`id` = ?", hostile)); }},
      {"UpdateFields", [&](FakeDatabase& db) { return bool(UpdateFields(db, u, {"username"}, "`id` = ?", hostile)); }},
      {"UpdateColumns",
       [&](FakeDatabase& db) { return bool(UpdateColumns<User>(db, {{"email", kHostile}}, "`id` = ?", hostile)); }},
      {"UpdateSet",
       [&](FakeDatabase& db) { return bool(UpdateSet<User>(db, "`email` = ?", hostile, "`id` = ?", hostile)); }},
      {"First",
       [&](FakeDatabase& db) {
         // Without a queued row the lookup would end as not found and the case would fail before
         // its SQL was examined. One cell is enough because one column is requested.
         db.addRows({{"u1"}});
         return bool(FirstColumns<User>(db, {"id"}, "`username` = ?", hostile));
       }},
      {"Find", [&](FakeDatabase& db) { return bool(Find<User>(db, "`username` = ?", hostile, "`id`", 5, 10)); }},
      {"Count",
       [&](FakeDatabase& db) {
         // The count is read from a cell, given as text like other cells, so one has to be queued.
         db.addRows({{"0"}});
         return bool(Count<User>(db, "`email` = ?", hostile));
       }},
      {"Delete", [&](FakeDatabase& db) { return bool(Delete<User>(db, "`id` = ?", hostile)); }},
  };
  for (const auto& c : cases) {
    // A new fake for each case keeps statements and parameters of an earlier case from satisfying
    // the checks.
    FakeDatabase db;
    ASSERT_TRUE(c.run(db)) << c.name;
    // With nothing recorded, the search for spliced text below would pass without having tested
    // anything.
    ASSERT_FALSE(db.statements.empty()) << c.name;
    // The two checks belong together: the first shows the text is absent from the SQL, the second
    // that it was still sent, unchanged, as a parameter.
    EXPECT_FALSE(sqlHolds(db, "DROP TABLE")) << c.name;
    EXPECT_TRUE(paramsHold(db, kHostile)) << c.name;
  }
}

TEST(RecordStatementTest, MisuseIsRefusedWithoutAStatement) {
  // Shared by all calls in this test, because the last check is about the statements of all of
  // them together.
  FakeDatabase db;
  User u;
  u.Username = "x";
  structs::UserLoginRequest notATable;
  struct Misuse {
    const char* name;
    Result<std::uint64_t> result;
  };
  // The calls run while this array is being initialized; the loop only inspects their results.
  // Each case breaks one rule and is otherwise well formed: the record without a table, for
  // instance, is given a condition, so it is not refused for lacking one.
  const Misuse cases[] = {
      {"unknown column", UpdateColumns<User>(db, {{"nope", std::string("x")}}, "`id` = ?", {std::string("u")})},
      {"no columns", UpdateColumns<User>(db, {}, "`id` = ?", {std::string("u")})},
      {"update without where", UpdateNonZero(db, u, "")},
      {"delete without where", Delete<User>(db, "")},
      {"unknown field column", UpdateFields(db, u, {"user_name"}, "`id` = ?", {std::string("u")})},
      {"not a table record", Delete<structs::UserLoginRequest>(db, "1 = 1")},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result) << c.name;
    // The usage code sets a mistake by the calling code apart from an error the server reports.
    EXPECT_EQ(c.result.error().code, platform::db::kErrorUsage) << c.name;
    EXPECT_EQ(c.result.error().kind, base::ErrorKind::Internal) << c.name;
  }
  // One unknown name refuses the whole call, even next to a valid one.
  EXPECT_FALSE(FindColumns<User>(db, {"id", "nope"}));
  EXPECT_FALSE(Insert(db, notATable));
  // An index needs at least one column, and every column must belong to the record, so both an
  // unknown name and an empty list are refused.
  for (const auto& columns : {std::vector<std::string_view>{"username", "nope"}, std::vector<std::string_view>{}}) {
    auto index = MigrateIndex<User>(db, columns);
    ASSERT_FALSE(index);
    EXPECT_EQ(index.error().code, platform::db::kErrorUsage);
  }
  // The fake records a statement before it decides whether to fail it, so an empty list shows that
  // each refusal came before the database was called.
  EXPECT_TRUE(db.statements.empty());
}

// --- Reading rows ----------------------------------------------------------------------------

TEST(RecordReadTest, NullCellsReadAsZeroValuesAndANoRowIsNotADatabaseFailure) {
  TzGuard tz("UTC0");
  FakeDatabase db;
  // Cells stand in the column order of the users table: id, role_id, avatar, username, email,
  // password, deactivated, last_online, updated_at, created_at. A new column in User needs a cell
  // at the matching place here.
  db.addRows({{"u1", std::nullopt, "", "ann", "a@x", "$2b$", "1", "2024-01-02 03:04:05.678", std::nullopt,
               "2024-01-01 00:00:00.000"}});
  auto u = First<User>(db, "`username` = ?", {std::string("ann")});
  ASSERT_TRUE(u) << u.error().message;
  EXPECT_EQ(u->RoleId, "");  // NULL reads as empty
  EXPECT_TRUE(u->Deactivated);
  EXPECT_EQ(u->LastOnline, utcTime(2024, 1, 2, 3, 4, 5, 678));
  EXPECT_TRUE(structs::IsZeroTime(u->UpdatedAt));  // NULL reads as the zero time
  EXPECT_EQ(u->CreatedAt, utcTime(2024, 1, 1, 0, 0, 0));
  EXPECT_TRUE(db.missingRows.empty());

  // The only queued result is used up, so the fake answers with no rows, which First turns into a
  // not-found error.
  auto miss = First<User>(db, "`id` = ?", {std::string("none")});
  ASSERT_FALSE(miss);
  EXPECT_TRUE(miss.error().notFound());
  EXPECT_EQ(miss.error().kind, base::ErrorKind::NotFound);
  EXPECT_EQ(db.missingRows.size(), 1u);  // the statement log reports the miss

  // Applies to the next statement only; the fake clears it once it has been returned.
  db.failNext = Error{2013, "Lost connection"};
  auto failed = First<RolePermission>(db, "`role_id` = ?", {std::string("r")});
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().notFound());
  EXPECT_EQ(failed.error().kind, base::ErrorKind::Database);
  EXPECT_EQ(failed.error().code, 2013u);
  // Still the one entry from the miss above: a failed query must not be logged as a missing row.
  EXPECT_EQ(db.missingRows.size(), 1u);

  // This is 2^64 - 1, the largest unsigned 64-bit value. Reading it through a signed integer or a
  // double would overflow or lose digits.
  db.addRows({{"k1", "u9", "18446744073709551615"}});
  // Cells are assigned by the order of the requested columns, not by the order of the fields in
  // the record.
  auto key = FirstColumns<UserApiKey>(db, {"id", "user_id", "usage_count"}, "`token` = ?", {std::string("t")});
  ASSERT_TRUE(key);
  EXPECT_EQ(key->UsageCount, 18446744073709551615u);
  EXPECT_EQ(key->UserId, "u9");
  EXPECT_EQ(key->Name, "");  // not read

  // A cell that does not fit its field is an error, not a silent zero.
  db.addRows({{"n1", "300", "u", "a", std::nullopt}});
  // The second cell is the type, a tinyint unsigned with a range of 0 to 255. Cutting 300 down to
  // eight bits would give 44, so the read has to fail instead. The NULL in the last cell is a
  // valid zero time and not the cause.
  auto bad = Find<Notification>(db);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, platform::db::kErrorDecode);
}

}  // namespace
