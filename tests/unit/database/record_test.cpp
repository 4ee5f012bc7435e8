#include "modules/database/records.hpp"

#include <gtest/gtest.h>

#include "database/fake_database.hpp"
#include "base/tz_guard.hpp"

namespace {

using namespace database;
using platform::db::Null;
using structs::TimePoint;
using testing_db::FakeDatabase;

TimePoint utcTime(int y, unsigned mo, unsigned d, int h, int mi, int s, long ms = 0) {
  using namespace std::chrono;
  return TimePoint{sys_days{year{y} / mo / d}} + hours{h} + minutes{mi} + seconds{s} + milliseconds{ms};
}

std::vector<std::string> keysOf(const Json& j) {
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

// --- JSON form ---------------------------------------------------------------------------------

TEST(RecordJsonTest, EncodesFieldNamesInFieldOrderWithRfc3339Times) {
  TzGuard tz("UTC0");
  GroupTasks t;
  t.Id = "t1";
  t.Status = 3;
  t.GlobalInputs = R"({"a":1})";
  t.StartedAt = utcTime(2024, 5, 6, 7, 8, 9, 120);
  t.RememberId = "r-7";

  const Json j = ToJson(t);
  EXPECT_EQ(keysOf(j), (std::vector<std::string>{"Id", "CreatorUserId", "Category", "GroupId", "GroupName",
                                                 "Description", "CurrentTasksStep", "NumberOfSteps", "Status",
                                                 "GlobalInputs", "StartedAt", "EndedAt", "RememberId"}));
  EXPECT_EQ(j["Status"], 3);
  EXPECT_TRUE(j["Status"].is_number_unsigned());
  EXPECT_EQ(j["GlobalInputs"], R"({"a":1})");  // JSON text stays text
  EXPECT_EQ(j["StartedAt"], "2024-05-06T07:08:09.12Z");
  EXPECT_EQ(j["EndedAt"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(j["RememberId"], "r-7");  // not stored, but sent

  Role r;
  r.Master = true;
  r.SortingOrder = -4;
  const Json rj = ToJson(r);
  EXPECT_EQ(rj["Master"], true);
  EXPECT_EQ(rj["SortingOrder"], -4);
  EXPECT_EQ(DumpJson(ToJson(std::vector<Role>{})), "[]");
}

TEST(RecordJsonTest, DumpReplacesInvalidUtf8InsteadOfThrowing) {
  GroupTaskSteps s;
  s.Log = "out\xFF" "put";
  const std::string text = DumpJson(ToJson(s));
  EXPECT_NE(text.find("\"Log\":\"out\xEF\xBF\xBDput\""), std::string::npos);
}

TEST(RecordJsonTest, DecodesKeysRegardlessOfCase) {
  TzGuard tz("CET-1CEST,M3.5.0,M10.5.0/3");
  const auto j = nlohmann::json::parse(R"({
    "id": "u1", "ROLEID": "r1", "username": "ann", "Deactivated": true,
    "lastonline": "2024-07-15T14:00:00.5+02:00", "Unknown": 5, "Email": null
  })");
  User u;
  u.Email = "kept@example.com";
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
    UserApiKey k;
    auto r = FromJsonText(c.json, k);
    ASSERT_FALSE(r) << c.json;
    EXPECT_NE(r.error().find(c.field), std::string::npos) << r.error();
    EXPECT_EQ(k.Name, "n") << c.json;
  }

  Notification n;
  EXPECT_TRUE(FromJsonText(R"({"Type":255})", n));
  EXPECT_FALSE(FromJsonText(R"({"Type":256})", n));
  EXPECT_FALSE(FromJsonText(R"({"Type":true})", n));
  EXPECT_EQ(n.Type, 255);
  User d;
  EXPECT_FALSE(FromJsonText(R"({"Deactivated":1})", d));

  User u;
  EXPECT_FALSE(FromJsonText("[1,2]", u));
  EXPECT_FALSE(FromJsonText("{not json", u));
}

// --- Generated schema ------------------------------------------------------------------------

TEST(RecordSchemaTest, CreateTableUsesTheColumnTypesOfEachKind) {
  EXPECT_EQ(CreateTableSql<User>(),
            "CREATE TABLE IF NOT EXISTS `users` (`id` varchar(191) NOT NULL, `role_id` longtext NULL, "
            "`avatar` longtext NULL, `username` longtext NULL, `email` longtext NULL, `password` longtext NULL, "
            "`deactivated` boolean NULL, `last_online` datetime(3) NULL, `updated_at` datetime(3) NULL, "
            "`created_at` datetime(3) NULL, PRIMARY KEY (`id`)) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4");
  // Not-stored fields have no column; long text is `text`; no primary key without an Id field.
  EXPECT_EQ(CreateTableSql<GroupTaskSteps>(),
            "CREATE TABLE IF NOT EXISTS `group_task_steps` (`id` varchar(191) NOT NULL, `group_tasks_id` longtext "
            "NULL, `creator_user_id` longtext NULL, `step` tinyint unsigned NULL, `status` tinyint unsigned NULL, "
            "`log` text NULL, `inputs` text NULL, `files` text NULL, `started_at` datetime(3) NULL, `ended_at` "
            "datetime(3) NULL, PRIMARY KEY (`id`)) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4");
  EXPECT_EQ(CreateTableSql<RolePermission>(),
            "CREATE TABLE IF NOT EXISTS `role_permissions` (`role_id` longtext NULL, `permission_id` longtext NULL) "
            "ENGINE=InnoDB DEFAULT CHARSET=utf8mb4");
  EXPECT_NE(CreateTableSql<GroupTasks>().find("`global_inputs` json NULL"), std::string::npos);
  EXPECT_NE(CreateTableSql<Role>().find("`sorting_order` bigint NULL"), std::string::npos);
  EXPECT_NE(CreateTableSql<UserApiKey>().find("`usage_count` bigint unsigned NULL"), std::string::npos);
  EXPECT_EQ(CreateTableSql<GroupTasks>().find("remember"), std::string::npos);
}

TEST(RecordSchemaTest, MigrateCreatesMissingTableOrAddsOnlyMissingColumns) {
  FakeDatabase db;
  db.addRows({{"0"}});
  ASSERT_TRUE(Migrate<Notification>(db));
  ASSERT_EQ(db.statements.size(), 2u);
  EXPECT_EQ(std::get<std::string>(db.statements[0].params.at(0)), "notifications");
  EXPECT_EQ(db.statements[1].sql, CreateTableSql<Notification>());

  FakeDatabase existing;
  existing.addRows({{"1"}});
  existing.addRows({{"ID"}, {"type"}, {"title"}});  // column names compare case-insensitively
  ASSERT_TRUE(Migrate<Notification>(existing));
  ASSERT_EQ(existing.statements.size(), 4u);
  EXPECT_EQ(existing.statements[2].sql, "ALTER TABLE `notifications` ADD COLUMN `user_id` longtext NULL");
  EXPECT_EQ(existing.statements[3].sql, "ALTER TABLE `notifications` ADD COLUMN `created_at` datetime(3) NULL");
}

// --- Generated statements --------------------------------------------------------------------

TEST(RecordStatementTest, InsertWritesEveryColumnAndFillsUnsetTimes) {
  FakeDatabase db;
  GroupTasks t;
  t.Id = "t1";
  t.Status = 2;
  ASSERT_TRUE(Insert(db, t));
  ASSERT_EQ(db.statements.size(), 1u);
  EXPECT_EQ(db.statements[0].sql,
            "INSERT INTO `group_tasks` (`id`, `creator_user_id`, `category`, `group_id`, `group_name`, "
            "`description`, `current_tasks_step`, `number_of_steps`, `status`, `global_inputs`, `started_at`, "
            "`ended_at`) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  const auto& p = db.statements[0].params;
  EXPECT_EQ(std::get<std::string>(p[0]), "t1");
  EXPECT_EQ(std::get<std::string>(p[1]), "");           // empty text is stored as empty text
  EXPECT_EQ(std::get<std::uint64_t>(p[8]), 2u);
  EXPECT_TRUE(std::holds_alternative<Null>(p[9]));       // empty JSON text: NULL, valid for a json column
  EXPECT_TRUE(structs::IsZeroTime(std::get<TimePoint>(p[10])));  // bound as NULL by the platform

  User u;
  u.CreatedAt = utcTime(2020, 1, 1, 0, 0, 0);
  const TimePoint before = structs::Now();
  ASSERT_TRUE(Insert(db, u));
  EXPECT_EQ(u.CreatedAt, utcTime(2020, 1, 1, 0, 0, 0));  // a set time is kept
  EXPECT_GE(u.UpdatedAt, before);                         // an unset one becomes now
  EXPECT_TRUE(structs::IsZeroTime(u.LastOnline));         // other times are not touched
}

TEST(RecordStatementTest, TextColumnValuesAreCutToWhatTheColumnHolds) {
  FakeDatabase db;
  GroupTaskSteps s;
  s.Log = std::string(65534, 'x') + "\xC3\xA4" + "tail";  // the two-byte character straddles the limit
  s.Files = "bad\xFF";
  ASSERT_TRUE(Insert(db, s));
  const auto& p = db.statements.at(0).params;
  EXPECT_EQ(std::get<std::string>(p[5]), std::string(65534, 'x'));
  EXPECT_EQ(std::get<std::string>(p[7]), "bad\xEF\xBF\xBD");

  ASSERT_TRUE(UpdateColumns<GroupTaskSteps>(db, {{"log", std::string(70000, 'y')}, {"status", std::uint64_t{2}}},
                                            "`id` = ?", {std::string("s")}));
  EXPECT_EQ(std::get<std::string>(db.statements.at(1).params[0]).size(), kTextColumnMaxBytes);

  GroupTasks t;  // longtext columns are not cut
  t.Description = std::string(70000, 'd');
  ASSERT_TRUE(Insert(db, t));
  EXPECT_EQ(std::get<std::string>(db.statements.at(2).params[5]).size(), 70000u);
}

TEST(RecordStatementTest, InsertManyIsOneStatement) {
  FakeDatabase db;
  std::vector<RolePermission> rows = {{"r", "a"}, {"r", "b"}, {"r", "c"}};
  ASSERT_TRUE(InsertMany<RolePermission>(db, rows));
  ASSERT_EQ(db.statements.size(), 1u);
  EXPECT_EQ(db.statements[0].sql,
            "INSERT INTO `role_permissions` (`role_id`, `permission_id`) VALUES (?, ?), (?, ?), (?, ?)");
  EXPECT_EQ(std::get<std::string>(db.statements[0].params[5]), "c");
  std::vector<RolePermission> none;
  ASSERT_TRUE(InsertMany<RolePermission>(db, none));
  EXPECT_EQ(db.statements.size(), 1u);
}

TEST(RecordStatementTest, UpdateNonZeroWritesOnlySetFieldsPlusUpdatedAt) {
  FakeDatabase db;
  User u;
  u.Id = "ignored";  // the key is never written
  u.Username = "ann";
  u.Deactivated = false;
  u.LastOnline = utcTime(2024, 1, 1, 0, 0, 0);
  ASSERT_TRUE(UpdateNonZero(db, u, "`id` = ?", {std::string("u1")}));
  ASSERT_EQ(db.statements.size(), 1u);
  EXPECT_EQ(db.statements[0].sql, "UPDATE `users` SET `username` = ?, `last_online` = ?, `updated_at` = ? WHERE `id` = ?");
  const auto& p = db.statements[0].params;
  ASSERT_EQ(p.size(), 4u);
  EXPECT_EQ(std::get<std::string>(p[0]), "ann");
  EXPECT_FALSE(structs::IsZeroTime(std::get<TimePoint>(p[2])));
  EXPECT_EQ(std::get<std::string>(p[3]), "u1");

  // A record without UpdatedAt gets no automatic column; nothing to write issues no statement.
  FakeDatabase db2;
  UserSession s;
  ASSERT_TRUE(UpdateNonZero(db2, s, "`id` = ?", {std::string("s")}));
  EXPECT_TRUE(db2.statements.empty());
  s.UserAgent = " ";
  ASSERT_TRUE(UpdateNonZero(db2, s, "`id` = ?", {std::string("s")}));
  EXPECT_EQ(db2.statements.at(0).sql, "UPDATE `user_sessions` SET `user_agent` = ? WHERE `id` = ?");
}

TEST(RecordStatementTest, UpdateColumnsWritesExactlyTheNamedColumns) {
  FakeDatabase db;
  ASSERT_TRUE(UpdateColumns<User>(db, {{"avatar", std::string()}, {"deactivated", false}}, "`id` = ?",
                                  {std::string("u1")}));
  EXPECT_EQ(db.statements.at(0).sql, "UPDATE `users` SET `avatar` = ?, `deactivated` = ?, `updated_at` = ? WHERE `id` = ?");
  EXPECT_EQ(std::get<std::string>(db.statements[0].params[0]), "");

  Role r;
  r.SortingOrder = 0;
  ASSERT_TRUE(UpdateFields(db, r, {"sorting_order"}, "`id` = ?", {std::string("r1")}));
  EXPECT_EQ(db.statements.at(1).sql, "UPDATE `roles` SET `sorting_order` = ?, `updated_at` = ? WHERE `id` = ?");
  EXPECT_EQ(std::get<std::int64_t>(db.statements[1].params[0]), 0);

  ASSERT_TRUE(UpdateSet<UserApiKey>(db, "`usage_count` = `usage_count` + 1, `last_used` = ?", {structs::Now()},
                                    "`id` = ?", {std::string("k")}));
  EXPECT_EQ(db.statements.at(2).sql,
            "UPDATE `user_api_keys` SET `usage_count` = `usage_count` + 1, `last_used` = ? WHERE `id` = ?");
  EXPECT_EQ(db.statements[2].params.size(), 2u);
}

TEST(RecordStatementTest, MisuseIsRefusedWithoutAStatement) {
  FakeDatabase db;
  User u;
  u.Username = "x";
  struct Misuse {
    const char* name;
    std::expected<std::uint64_t, Error> result;
  };
  const Misuse cases[] = {
      {"unknown column", UpdateColumns<User>(db, {{"nope", std::string("x")}}, "`id` = ?", {std::string("u")})},
      {"no columns", UpdateColumns<User>(db, {}, "`id` = ?", {std::string("u")})},
      {"update without where", UpdateNonZero(db, u, "")},
      {"delete without where", Delete<User>(db, "")},
      {"unknown field column", UpdateFields(db, u, {"user_name"}, "`id` = ?", {std::string("u")})},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result) << c.name;
    EXPECT_EQ(c.result.error().code, platform::db::kErrorUsage) << c.name;
  }
  EXPECT_FALSE(FindColumns<User>(db, {"id", "nope"}));
  EXPECT_TRUE(db.statements.empty());
}

TEST(RecordStatementTest, FirstOrdersByKeyReadsCellsAndReportsAMiss) {
  TzGuard tz("UTC0");
  FakeDatabase db;
  db.addRows({{"u1", std::nullopt, "", "ann", "a@x", "$2b$", "1", "2024-01-02 03:04:05.678", std::nullopt,
               "2024-01-01 00:00:00.000"}});
  auto u = First<User>(db, "`username` = ?", {std::string("ann")});
  ASSERT_TRUE(u) << u.error().message;
  EXPECT_EQ(db.statements.at(0).sql,
            "SELECT `id`, `role_id`, `avatar`, `username`, `email`, `password`, `deactivated`, `last_online`, "
            "`updated_at`, `created_at` FROM `users` WHERE `username` = ? ORDER BY `id` LIMIT ?");
  EXPECT_EQ(std::get<std::int64_t>(db.statements[0].params.at(1)), 1);
  EXPECT_EQ(u->RoleId, "");  // NULL reads as empty
  EXPECT_TRUE(u->Deactivated);
  EXPECT_EQ(u->LastOnline, utcTime(2024, 1, 2, 3, 4, 5, 678));
  EXPECT_TRUE(structs::IsZeroTime(u->UpdatedAt));  // NULL reads as the zero time
  EXPECT_TRUE(db.missingRows.empty());

  auto miss = First<User>(db, "`id` = ?", {std::string("none")});
  ASSERT_FALSE(miss);
  EXPECT_TRUE(miss.error().notFound());
  ASSERT_EQ(db.missingRows.size(), 1u);
  EXPECT_EQ(db.missingRows[0], db.statements.back().sql);

  // No primary key: no ORDER BY; a database error is not a miss.
  db.failNext = Error{2013, "Lost connection"};
  auto failed = First<RolePermission>(db, "`role_id` = ?", {std::string("r")});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, 2013u);
  EXPECT_EQ(db.statements.back().sql,
            "SELECT `role_id`, `permission_id` FROM `role_permissions` WHERE `role_id` = ? LIMIT ?");
  EXPECT_EQ(db.missingRows.size(), 1u);

  db.addRows({{"k1", "u9", "tok", "18446744073709551615"}});
  auto key = FirstColumns<UserApiKey>(db, {"id", "user_id", "token", "usage_count"}, "`token` = ?", {std::string("tok")});
  ASSERT_TRUE(key);
  EXPECT_EQ(db.statements.back().sql,
            "SELECT `id`, `user_id`, `token`, `usage_count` FROM `user_api_keys` WHERE `token` = ? ORDER BY `id` LIMIT ?");
  EXPECT_EQ(key->UsageCount, 18446744073709551615u);
  EXPECT_EQ(key->Name, "");
}

TEST(RecordStatementTest, FindCountAndDelete) {
  FakeDatabase db;
  db.addRows({{"n1", "1", "u", "a", std::nullopt}, {"n2", "2", "u", "b", std::nullopt}});
  auto rows = Find<Notification>(db, "`user_id` = ?", {std::string("u")}, "`created_at` DESC", 20, 40);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[1].Title, "b");
  EXPECT_EQ(db.statements[0].sql,
            "SELECT `id`, `type`, `user_id`, `title`, `created_at` FROM `notifications` WHERE `user_id` = ? "
            "ORDER BY `created_at` DESC LIMIT ? OFFSET ?");
  EXPECT_EQ(std::get<std::int64_t>(db.statements[0].params[1]), 20);
  EXPECT_EQ(std::get<std::int64_t>(db.statements[0].params[2]), 40);

  ASSERT_TRUE(Find<Notification>(db));
  EXPECT_EQ(db.statements[1].sql, "SELECT `id`, `type`, `user_id`, `title`, `created_at` FROM `notifications`");

  // A cell that does not fit its field is an error, not a silent zero.
  db.addRows({{"n1", "300", "u", "a", std::nullopt}});
  auto bad = Find<Notification>(db);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, platform::db::kErrorDecode);

  db.addRows({{"7"}});
  auto n = Count<Notification>(db, "`user_id` = ?", {std::string("u")});
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 7);
  EXPECT_EQ(db.statements.back().sql, "SELECT COUNT(*) FROM `notifications` WHERE `user_id` = ?");

  db.affectedRows = 3;
  auto d = Delete<RolePermission>(db, "`role_id` = ?", {std::string("r")});
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, 3u);
  EXPECT_EQ(db.statements.back().sql, "DELETE FROM `role_permissions` WHERE `role_id` = ?");
}

}  // namespace
