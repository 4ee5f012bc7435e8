// Tests against a real MariaDB. They run when OPSDESK_TEST_DB_HOST, _PORT, _USER and _PASSWORD are set
// (OPSDESK_TEST_DB_PREFIX, default "opsdesk_unit_", starts the name of the scratch database each test
// creates and drops) and are skipped otherwise.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "database/fake_database.hpp"
#include "modules/database/database.hpp"
#include "modules/database/records.hpp"
#include "base/metrics.hpp"
#include "base/tz_guard.hpp"
#include "platform/fiber.hpp"

namespace {

using namespace database;
using platform::db::Options;

// Yields nothing unless all four variables exist, and each caller skips its test on that. A
// variable set to an empty string counts as set. No database name is filled in, so a pool opened
// with these options starts outside any scratch database.
std::optional<Options> serverOptions() {
  const char* host = std::getenv("OPSDESK_TEST_DB_HOST");
  const char* port = std::getenv("OPSDESK_TEST_DB_PORT");
  const char* user = std::getenv("OPSDESK_TEST_DB_USER");
  const char* password = std::getenv("OPSDESK_TEST_DB_PASSWORD");
  if (!host || !port || !user || !password) return std::nullopt;
  Options o;
  o.host = host;
  o.port = port;
  o.user = user;
  o.password = password;
  return o;
}

// Joins the prefix, the process id and a counter, for example opsdesk_unit_4711_0 and then
// opsdesk_unit_4711_1. The process id keeps test binaries running at the same time apart, and the
// counter keeps the tests of one process apart.
std::string scratchName() {
  static std::atomic<int> counter{0};
  const char* prefix = std::getenv("OPSDESK_TEST_DB_PREFIX");
  return std::string(prefix ? prefix : "opsdesk_unit_") + std::to_string(::getpid()) + "_" +
         std::to_string(counter++);
}

// Where a case runs its statements: on the test's thread (the blocking calls) or on a fiber of an event
// thread (the non-blocking calls, parking the fiber). Both must behave alike.
enum class RunsOn { kThread, kFiber };
constexpr RunsOn kBothWays[] = {RunsOn::kThread, RunsOn::kFiber};
const char* nameOf(RunsOn where) { return where == RunsOn::kThread ? "thread" : "fiber"; }

// Returns only once the body has finished, on either path, so a body may capture the caller's
// locals by reference. A failed ASSERT inside the body leaves just that lambda: the promise is
// still fulfilled, the wait ends, and the caller's loop goes on with its next iteration.
void runIn(RunsOn where, const std::function<void()>& body) {
  if (where == RunsOn::kThread) return body();
  platform::fiber::EventThreads threads(1);
  std::promise<void> done;
  threads.spawn(0, [&] {
    body();
    done.set_value();
  });
  // Blocks the test's thread, not the event thread, until the fiber has run the body.
  done.get_future().wait();
}

// A fresh database per test, dropped afterwards.
class LiveDbTest : public ::testing::Test {
 protected:
  // Two pools are opened in a fixed order. The first has no default database, since the scratch
  // one does not exist yet; it creates it, and only then is the name put into options_ for the
  // second pool.
  void SetUp() override {
    auto o = serverOptions();
    // The skip returns from SetUp at once and leaves both pool pointers null, which TearDown has
    // to cope with.
    if (!o) GTEST_SKIP() << "OPSDESK_TEST_DB_* not set";
    options_ = *o;
    auto admin = platform::db::Open(options_);
    ASSERT_TRUE(admin) << admin.error().message;
    admin_ = std::move(*admin);
    name_ = scratchName();
    ASSERT_TRUE(admin_->exec("CREATE DATABASE `" + name_ + "` CHARACTER SET utf8mb4"));
    options_.database = name_;
    auto db = platform::db::Open(options_);
    ASSERT_TRUE(db) << db.error().message;
    db_ = std::move(*db);
  }

  // GoogleTest calls this even after a skip or a failed ASSERT in SetUp, so either pointer may be
  // null. The test's own pool is closed before its database is dropped, and IF EXISTS covers a
  // CREATE DATABASE that failed.
  void TearDown() override {
    db_.reset();
    if (admin_) (void)admin_->exec("DROP DATABASE IF EXISTS `" + name_ + "`");
  }

  // After SetUp these options name the scratch database. Tests copy them to open pools of their
  // own with other limits or with logging turned on.
  Options options_;
  std::string name_;
  // Also serves the tests as an outside session: it kills connections and alters tables behind the
  // back of the pool under test. It has no default database, so its statements must qualify table
  // names with name_.
  std::unique_ptr<platform::db::Database> admin_;
  std::unique_ptr<platform::db::Database> db_;
};

TEST(LiveDbOpenTest, RefusedLoginAndUnreachableServerFailWithTheClientsText) {
  auto o = serverOptions();
  if (!o) GTEST_SKIP() << "OPSDESK_TEST_DB_* not set";
  for (RunsOn where : kBothWays) {
    SCOPED_TRACE(nameOf(where));
    runIn(where, [&] {
      // Each case changes its own copy of the options, so the wrong password cannot leak into the
      // second case or the second round.
      Options wrong = *o;
      wrong.password += "-wrong";
      auto refused = platform::db::Open(wrong);
      ASSERT_FALSE(refused);
      // 1045 is the server's access denied error. A refused login reaches the caller with the
      // server's own code, while the unreachable server below is classed as a lost connection.
      EXPECT_EQ(refused.error().code, 1045u);
      EXPECT_NE(refused.error().message.find("Access denied"), std::string::npos) << refused.error().message;

      Options closed = *o;
      closed.host = "127.0.0.1";
      closed.port = "1";  // nothing listens on port 1
      auto unreachable = platform::db::Open(closed);
      ASSERT_FALSE(unreachable);
      EXPECT_TRUE(platform::db::IsConnectionLost(unreachable.error().code)) << unreachable.error().code;
      EXPECT_NE(unreachable.error().message.find("127.0.0.1"), std::string::npos) << unreachable.error().message;
    });
  }
}

// Every column as MariaDB shows it (information_schema COLUMN_TYPE, nullable, key). Stored data depends
// on each type; the migration of an existing database must add a missing column with the same type.
std::map<std::string, std::string> expectedColumns() {
  // Maps "table.column" to type, nullability and key, in the same text form that columnsOf builds,
  // so the two maps compare directly. Examples: users.id is "varchar(191) NO PRI", users.username
  // is "longtext YES MUL" and users.avatar is "longtext YES -".
  std::map<std::string, std::string> out;
  // The first columns of secondary indexes (MariaDB shows them as MUL).
  const std::set<std::string> indexed = {"group_tasks.category",       "group_tasks.status",
                                         "group_task_steps.group_tasks_id", "group_task_steps.status",
                                         "users.username",             "users.email",
                                         "user_sessions.user_id",      "user_api_keys.token",
                                         "user_api_keys.user_id",      "role_permissions.role_id",
                                         "role_permissions.permission_id", "notifications.user_id",
                                         "equipment_documentations.stock_item_id"};
  // Derives nullability and key from the column's name: "id" is the primary key and not nullable,
  // and everything else is nullable. A new index therefore needs its first column added to the set
  // above. Later columns of an index, such as started_at, stay "-".
  const auto table = [&](const std::string& name, std::initializer_list<std::pair<const char*, const char*>> cols) {
    for (const auto& [column, type] : cols) {
      const std::string key = name + "." + column;
      out[key] = std::string(type) + (std::string_view(column) == "id" ? " NO PRI"
                                      : indexed.contains(key)          ? " YES MUL"
                                                                       : " YES -");
    }
  };
  const char* lt = "longtext";
  const char* dt = "datetime(3)";
  // The display widths in brackets are part of what COLUMN_TYPE returns and the comparison is by
  // text, so they have to match exactly.
  const char* u8 = "tinyint(3) unsigned";
  table("users", {{"id", "varchar(191)"}, {"role_id", lt}, {"avatar", lt}, {"username", lt}, {"email", lt},
                  {"password", lt}, {"deactivated", "tinyint(1)"}, {"last_online", dt}, {"updated_at", dt},
                  {"created_at", dt}});
  table("user_sessions", {{"id", "varchar(191)"}, {"id_for_deletion", lt}, {"user_id", lt}, {"user_agent", lt},
                          {"last_used", dt}, {"expires_at", dt}});
  table("group_tasks", {{"id", "varchar(191)"}, {"creator_user_id", lt}, {"category", lt}, {"group_id", lt},
                        {"group_name", lt}, {"description", lt}, {"current_tasks_step", u8},
                        {"number_of_steps", u8}, {"status", u8}, {"global_inputs", lt}, {"started_at", dt},
                        {"ended_at", dt}});
  // log, inputs and files are text, not longtext, so they hold at most 65,535 bytes. The round
  // trip test below depends on that limit when it checks how long logs are cut.
  table("group_task_steps", {{"id", "varchar(191)"}, {"group_tasks_id", lt}, {"creator_user_id", lt}, {"step", u8},
                             {"status", u8}, {"log", "text"}, {"inputs", "text"}, {"files", "text"},
                             {"started_at", dt}, {"ended_at", dt}});
  table("scanners", {{"id", "varchar(191)"}, {"session", lt}, {"name", lt}, {"used_by_user_id", lt},
                     {"user_agent", lt}, {"last_used", dt}, {"registered_at", dt}});
  table("roles", {{"id", "varchar(191)"}, {"master", "tinyint(1)"}, {"display_name", lt}, {"description", lt},
                  {"sorting_order", "bigint(20)"}, {"updated_at", dt}, {"created_at", dt}});
  // This table has no id column and so no primary key. Both of its columns have secondary indexes
  // instead.
  table("role_permissions", {{"role_id", lt}, {"permission_id", lt}});
  table("user_api_keys", {{"id", "varchar(191)"}, {"token", lt}, {"user_id", lt}, {"name", lt},
                          {"usage_count", "bigint(20) unsigned"}, {"created_at", dt}, {"last_used", dt}});
  table("equipment_documentations", {{"id", "varchar(191)"}, {"stock_item_id", lt}, {"type", u8}, {"title", lt},
                                     {"notes", lt}, {"created_by_user_id", lt}, {"created_at", dt},
                                     {"updated_at", dt}});
  table("notifications", {{"id", "varchar(191)"}, {"type", u8}, {"user_id", lt}, {"title", lt}, {"created_at", dt}});
  table("log_manager_server_connections",
        {{"id", "varchar(191)"}, {"display_name", lt}, {"address", lt}, {"created_at", dt}});
  return out;
}

// Reads the schema of the pool's default database, here the scratch one. An empty key becomes "-"
// to match expectedColumns. A failed query is recorded with EXPECT, because ASSERT cannot be used
// in a function that returns a value, and the empty map then fails the caller's comparison.
std::map<std::string, std::string> columnsOf(platform::db::Database& db) {
  std::map<std::string, std::string> out;
  auto rs = db.query(
      "SELECT TABLE_NAME, COLUMN_NAME, COLUMN_TYPE, IS_NULLABLE, COLUMN_KEY FROM information_schema.COLUMNS "
      "WHERE TABLE_SCHEMA = DATABASE()");
  EXPECT_TRUE(rs);
  if (!rs) return out;
  for (const auto& row : rs->rows)
    out[*row.at(0) + "." + *row.at(1)] =
        *row.at(2) + " " + *row.at(3) + " " + (row.at(4)->empty() ? std::string("-") : *row.at(4));
  return out;
}

// Every secondary index: name -> its columns in order, with prefix lengths, and whether it is unique.
std::map<std::string, std::string> indexesOf(platform::db::Database& db) {
  std::map<std::string, std::string> out;
  // SUB_PART is NULL when a whole column is indexed, and IFNULL turns that into no suffix. An
  // index on the first 191 characters of category followed by two whole columns reads
  // "category(191),started_at,id".
  auto rs = db.query(
      "SELECT INDEX_NAME, GROUP_CONCAT(CONCAT(COLUMN_NAME, IFNULL(CONCAT('(', SUB_PART, ')'), '')) ORDER BY "
      "SEQ_IN_INDEX SEPARATOR ','), MAX(NON_UNIQUE) FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = "
      "DATABASE() AND INDEX_NAME <> 'PRIMARY' GROUP BY TABLE_NAME, INDEX_NAME");
  EXPECT_TRUE(rs);
  if (!rs) return out;
  // NON_UNIQUE is 1 for an index that allows duplicates, so the suffix appears only on unique
  // ones.
  for (const auto& row : rs->rows) out[*row.at(0)] = *row.at(1) + (*row.at(2) == "1" ? "" : " UNIQUE");
  return out;
}

// Runs the migration three times: on an empty database, after columns and indexes were dropped,
// and with nothing left to do. The row inserted in between shows that missing parts are added to
// the existing tables and that the tables are not built again.
TEST_F(LiveDbTest, MigrationCreatesEveryColumnWithItsTypeAndLaterAddsMissingOnesKeepingRows) {
  MigrateAll(*db_);
  EXPECT_EQ(columnsOf(*db_), expectedColumns());
  // MariaDB indexes a longtext column only with a prefix length, hence the 191 on those; numbers,
  // times and the varchar id are indexed whole. No entry ends in UNIQUE, so the database itself
  // accepts duplicate usernames, emails and tokens.
  const std::map<std::string, std::string> indexes = {
      {"idx_group_tasks_category_started_at_id", "category(191),started_at,id"},
      {"idx_group_tasks_status", "status"},
      {"idx_group_task_steps_group_tasks_id", "group_tasks_id(191)"},
      {"idx_group_task_steps_status", "status"},
      {"idx_users_username", "username(191)"},
      {"idx_users_email", "email(191)"},
      {"idx_user_sessions_user_id", "user_id(191)"},
      {"idx_user_api_keys_token", "token(191)"},
      {"idx_user_api_keys_user_id", "user_id(191)"},
      {"idx_role_permissions_role_id", "role_id(191)"},
      {"idx_role_permissions_permission_id", "permission_id(191)"},
      {"idx_notifications_user_id_created_at_id", "user_id(191),created_at,id"},
      {"idx_equipment_documentations_stock_item_id_created_at_id", "stock_item_id(191),created_at,id"},
  };
  EXPECT_EQ(indexesOf(*db_), indexes);
  auto foreignKeys = db_->query(
      "SELECT COUNT(*) FROM information_schema.REFERENTIAL_CONSTRAINTS WHERE CONSTRAINT_SCHEMA = DATABASE()");
  ASSERT_TRUE(foreignKeys);
  // The schema has no foreign keys, so the server neither refuses nor cascades a delete because of
  // related rows.
  EXPECT_EQ(foreignKeys->rows.at(0).at(0), "0");

  User u;
  u.Id = "u1";
  u.Username = "ann";
  ASSERT_TRUE(Insert(*db_, u));
  // The list mixes a time, a flag, a counter, a text and a longtext column, two columns missing
  // from one table, and both a composite and a single-column index.
  for (const char* drop : {"ALTER TABLE users DROP COLUMN last_online", "ALTER TABLE roles DROP COLUMN master",
                           "ALTER TABLE group_task_steps DROP COLUMN log, DROP COLUMN files",
                           "ALTER TABLE group_tasks DROP COLUMN global_inputs",
                           "ALTER TABLE user_api_keys DROP COLUMN usage_count",
                           "DROP INDEX idx_group_tasks_category_started_at_id ON group_tasks",
                           "DROP INDEX idx_users_username ON users"})
    ASSERT_TRUE(db_->exec(drop)) << drop;
  MigrateAll(*db_);
  // The maps are sorted by name, so this ignores the position of a column in its table. A column
  // added back later may stand at another place than in a fresh table.
  EXPECT_EQ(columnsOf(*db_), expectedColumns());
  EXPECT_EQ(indexesOf(*db_), indexes);
  MigrateAll(*db_);  // a third start finds everything in place and changes nothing
  EXPECT_EQ(indexesOf(*db_), indexes);
  auto back = First<User>(*db_, "`id` = ?", {std::string("u1")});
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Username, "ann");
}

// Covers both kinds of unset value: strings and numbers are stored as empty and 0, while an unset
// time or unset global_inputs becomes NULL.
TEST_F(LiveDbTest, InsertStoresUnsetValuesAsNullOrEmptyAndFillsCreationTimes) {
  ASSERT_TRUE(Migrate<GroupTasks>(*db_));
  ASSERT_TRUE(Migrate<User>(*db_));
  GroupTasks t;
  t.Id = "t1";
  ASSERT_TRUE(Insert(*db_, t));
  auto stored = db_->query(
      "SELECT global_inputs IS NULL, started_at IS NULL, category, status FROM group_tasks WHERE id = 't1'");
  ASSERT_TRUE(stored);
  // The two IS NULL tests answer "1" for true, then come the empty category and a status of zero.
  // The driver hands numbers back as text.
  EXPECT_EQ(stored->rows.at(0), (std::vector<std::optional<std::string>>{"1", "1", "", "0"}));

  User u;
  u.Id = "u1";
  u.CreatedAt = structs::ParseRfc3339("2020-01-01T00:00:00Z").value();
  // Taken before the insert, so it is a lower bound for the time that Insert fills in.
  const structs::TimePoint before = structs::Now();
  ASSERT_TRUE(Insert(*db_, u));
  EXPECT_EQ(u.CreatedAt, structs::ParseRfc3339("2020-01-01T00:00:00Z").value());  // a set time is kept
  // Insert changes the record it is given: the time it chose is visible in u itself, not only in
  // the stored row.
  EXPECT_GE(u.UpdatedAt, before);                                                 // an unset one is now
  EXPECT_TRUE(structs::IsZeroTime(u.LastOnline));                                 // other times stay unset
  auto back = First<User>(*db_, "`id` = ?", {std::string("u1")});
  ASSERT_TRUE(back);
  EXPECT_EQ(back->CreatedAt, u.CreatedAt);
  // Equality holds only if the time put into u has no part finer than a millisecond, because the
  // datetime(3) column would lose it.
  EXPECT_EQ(back->UpdatedAt, u.UpdatedAt);
  EXPECT_TRUE(structs::IsZeroTime(back->LastOnline));
}

TEST_F(LiveDbTest, InsertManyWritesEveryRowAcrossStatements) {
  ASSERT_TRUE(Migrate<RolePermission>(*db_));
  std::vector<RolePermission> none;
  // An empty list succeeds, so callers need no check of their own. An INSERT without any rows
  // would be a syntax error.
  ASSERT_TRUE(InsertMany<RolePermission>(*db_, none));
  // Two bound values per row: more rows than one statement's 65,535 values can carry.
  std::vector<RolePermission> rows;
  // 32,773 rows bind 65,546 values, while one statement carries at most 32,767 of these two-value
  // rows. The rows must therefore be split over at least two statements.
  for (int i = 0; i < 32768 + 5; ++i) rows.push_back({"r", "p" + std::to_string(i)});
  ASSERT_TRUE(InsertMany<RolePermission>(*db_, rows));
  EXPECT_EQ(Count<RolePermission>(*db_).value(), 32773);
  // Looks for the very last row, which shows that the short remainder after the full statement was
  // written too.
  EXPECT_EQ(Count<RolePermission>(*db_, "`permission_id` = ?", {std::string("p32772")}).value(), 1);
}

TEST_F(LiveDbTest, ReadsFollowOrderLimitOffsetAndThePrimaryKey) {
  ASSERT_TRUE(Migrate<Notification>(*db_));
  // Inserted out of order, so a result sorted by id cannot come from insertion order by chance.
  // User "u" owns n1 to n4 and "other" owns n5.
  for (const char* id : {"n3", "n1", "n5", "n2", "n4"}) {
    Notification n;
    n.Id = id;
    n.UserId = std::string(id) == "n5" ? "other" : "u";
    n.Title = std::string("title ") + id;
    n.Type = 2;
    ASSERT_TRUE(Insert(*db_, n));
  }
  // A failed read turns into an empty list, which then shows up as a mismatch in the comparisons
  // below.
  const auto ids = [](const Result<std::vector<Notification>>& rows) {
    std::vector<std::string> out;
    if (rows)
      for (const auto& n : *rows) out.push_back(n.Id);
    return out;
  };
  const Params u = {std::string("u")};
  // Descending, the rows of "u" are n4, n3, n2, n1. The offset of 1 skips n4 and the limit of 2
  // keeps n3 and n2.
  EXPECT_EQ(ids(Find<Notification>(*db_, "`user_id` = ?", u, "`id` DESC", 2, 1)),
            (std::vector<std::string>{"n3", "n2"}));
  // A limit of -1 means no limit and still works together with an offset: n1 and n2 are skipped
  // and the rest is returned.
  EXPECT_EQ(ids(Find<Notification>(*db_, "`user_id` = ?", u, "`id`", -1, 2)), (std::vector<std::string>{"n3", "n4"}));
  EXPECT_EQ(ids(Find<Notification>(*db_, "", {}, "`id`")).size(), 5u);
  EXPECT_EQ(First<Notification>(*db_, "`user_id` = ?", u)->Id, "n1");  // by primary key without an order
  auto titleOnly = FirstColumns<Notification>(*db_, {"title"}, "`id` = ?", {std::string("n4")});
  ASSERT_TRUE(titleOnly);
  EXPECT_EQ(titleOnly->Title, "title n4");
  // The row holds 2, but a column that was not asked for keeps the record's default. A partly read
  // record must not be taken for the stored row.
  EXPECT_EQ(titleOnly->Type, 0);  // not read
  EXPECT_EQ(Count<Notification>(*db_, "`user_id` = ?", u).value(), 4);
  // A lookup without a match is an error with notFound() set, not an empty success, so callers can
  // tell it from a failed statement.
  EXPECT_TRUE(First<Notification>(*db_, "`id` = ?", {std::string("n9")}).error().notFound());

  auto deleted = Delete<Notification>(*db_, "`user_id` = ?", u);
  ASSERT_TRUE(deleted);
  EXPECT_EQ(*deleted, 4u);
  EXPECT_EQ(Count<Notification>(*db_).value(), 1);
}

TEST_F(LiveDbTest, ValuesRoundTripThroughTheirColumns) {
  // Fixes the zone to one hour ahead of UTC, and two from the last Sunday in March to the last in
  // October. The July time below is then at +02:00 on any machine, which both its formatted and
  // its stored text depend on.
  TzGuard tz("CET-1CEST,M3.5.0,M10.5.0/3");
  ASSERT_TRUE(Migrate<GroupTaskSteps>(*db_));
  ASSERT_TRUE(Migrate<UserApiKey>(*db_));
  ASSERT_TRUE(Migrate<GroupTasks>(*db_));

  GroupTaskSteps s;
  s.Id = "s1";
  // The largest value of an unsigned tinyint; a signed one would end at 127.
  s.Step = 255;
  s.Log = std::string(5000, 'x') + "\xC3\xA4 end";  // longer than one fetch buffer, with UTF-8
  s.Inputs = "bad \xFF byte";                        // repaired on the way in, not refused
  s.StartedAt = structs::ParseRfc3339("2024-07-15T14:00:00.123456+02:00").value();
  ASSERT_TRUE(Insert(*db_, s));
  auto back = First<GroupTaskSteps>(*db_, "`id` = ?", {std::string("s1")});
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->Step, 255);
  EXPECT_EQ(back->Log, s.Log);
  // The single invalid byte is replaced by the three bytes of U+FFFD, and the text around it is
  // unchanged.
  EXPECT_EQ(back->Inputs, "bad \xEF\xBF\xBD byte");
  EXPECT_EQ(structs::FormatRfc3339(back->StartedAt), "2024-07-15T14:00:00.123+02:00");  // milliseconds kept
  EXPECT_TRUE(structs::IsZeroTime(back->EndedAt));

  // A log longer than a text column holds is cut, and the rest of the update still lands.
  ASSERT_TRUE(UpdateColumns<GroupTaskSteps>(*db_, {{"log", std::string(70000, 'z')}, {"status", std::uint64_t{4}}},
                                            "`id` = ?", {std::string("s1")}));
  auto cut = First<GroupTaskSteps>(*db_, "`id` = ?", {std::string("s1")});
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->Log.size(), kTextColumnMaxBytes);
  // log and status were set by the same statement, so this shows that the overlong log did not
  // make the server refuse the whole update.
  EXPECT_EQ(cut->Status, 4);
  // The cut never splits a character; longtext columns are not cut.
  ASSERT_TRUE(UpdateColumns<GroupTaskSteps>(*db_, {{"log", std::string(65534, 'x') + "\xC3\xA4" + "tail"}},
                                            "`id` = ?", {std::string("s1")}));
  // The 65,534 letters plus a two-byte character make 65,536 bytes, one more than the column
  // holds. A cut at 65,535 would keep half of the character, so the cut moves back to 65,534.
  EXPECT_EQ(First<GroupTaskSteps>(*db_, "`id` = ?", {std::string("s1")})->Log, std::string(65534, 'x'));
  auto stored = db_->query("SELECT started_at, ended_at IS NULL FROM group_task_steps");
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored->rows.at(0).at(0), "2024-07-15 14:00:00.123");  // local wall-clock time
  EXPECT_EQ(*stored->rows[0][1], "1");

  UserApiKey k;
  k.Id = "k1";
  // The largest unsigned 64-bit number. It survives only if both binding and reading treat the
  // column as unsigned; read as signed it would be -1.
  k.UsageCount = 18446744073709551615u;
  ASSERT_TRUE(Insert(*db_, k));
  auto key = First<UserApiKey>(*db_, "`id` = ?", {std::string("k1")});
  ASSERT_TRUE(key);
  EXPECT_EQ(key->UsageCount, 18446744073709551615u);

  GroupTasks t;
  t.Id = "t1";  // empty GlobalInputs is NULL, which the json column accepts
  // Longer than a text column could hold, to show that the cut applies to text columns and not to
  // longtext ones like this.
  t.Description = std::string(70000, 'd');
  ASSERT_TRUE(Insert(*db_, t));
  EXPECT_EQ(First<GroupTasks>(*db_, "`id` = ?", {std::string("t1")})->Description.size(), 70000u);
  t.Id = "t2";
  t.GlobalInputs = R"([{"k":"v"}])";
  ASSERT_TRUE(Insert(*db_, t));
  auto tasks = Find<GroupTasks>(*db_, "", {}, "`id`");
  ASSERT_TRUE(tasks);
  ASSERT_EQ(tasks->size(), 2u);
  EXPECT_EQ((*tasks)[1].GlobalInputs, R"([{"k":"v"}])");

  // The text of a failed lookup carries the server's message; a statement error does not end the pool.
  auto missing = db_->query("SELECT nope FROM group_tasks");
  ASSERT_FALSE(missing);
  // 1054 is the server's unknown column error. The connection stays usable after it, as the next
  // query shows.
  EXPECT_EQ(missing.error().code, 1054u);
  EXPECT_TRUE(db_->query("SELECT 1"));
}

TEST_F(LiveDbTest, UpdatesWriteTheirColumnsAndAutomaticUpdatedAt) {
  ASSERT_TRUE(Migrate<Role>(*db_));
  ASSERT_TRUE(Migrate<UserApiKey>(*db_));
  Role r;
  r.Id = "r1";
  r.DisplayName = "Admins";
  r.Description = "all";
  // An old time, so that the automatic UpdatedAt of the next update is later beyond doubt, even
  // when both run within one millisecond.
  r.UpdatedAt = structs::ParseRfc3339("2020-01-01T00:00:00Z").value();
  ASSERT_TRUE(Insert(*db_, r));

  Role change;
  change.Description = "";  // empty: not written by a record update
  change.SortingOrder = 3;
  // Only the non-zero sorting order and the automatic UpdatedAt are written. The empty description
  // means "leave as it is" here, so this call cannot clear a field; UpdateColumns and UpdateFields
  // can.
  auto n = UpdateNonZero(*db_, change, "`id` = ?", {std::string("r1")});
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1u);
  auto back = First<Role>(*db_, "`id` = ?", {std::string("r1")});
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Description, "all");
  EXPECT_EQ(back->SortingOrder, 3);
  EXPECT_GT(back->UpdatedAt, r.UpdatedAt);

  ASSERT_TRUE(UpdateColumns<Role>(*db_, {{"description", std::string()}, {"master", false}}, "`id` = ?",
                                  {std::string("r1")}));
  // With named columns an empty string is a value like any other and replaces "all".
  EXPECT_EQ(First<Role>(*db_, "`id` = ?", {std::string("r1")})->Description, "");

  // The primary key is never written by a record update; named fields are written even when zero.
  Role other;
  // Differs from the id in the condition on purpose: if the update wrote it, the lookup of r1
  // further down would find nothing.
  other.Id = "r2";
  other.DisplayName = "Renamed";
  ASSERT_TRUE(UpdateNonZero(*db_, other, "`id` = ?", {std::string("r1")}));
  // Takes the values from the record but the choice of columns from the list, so the zero of a
  // default Role overwrites the stored 3.
  ASSERT_TRUE(UpdateFields(*db_, Role{}, {"sorting_order"}, "`id` = ?", {std::string("r1")}));
  auto renamed = First<Role>(*db_, "`id` = ?", {std::string("r1")});
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->DisplayName, "Renamed");
  EXPECT_EQ(renamed->SortingOrder, 0);
  EXPECT_EQ(Count<Role>(*db_).value(), 1);

  // A record without UpdatedAt and nothing to write issues no statement and changes nothing.
  ASSERT_TRUE(Migrate<UserSession>(*db_));
  // UpdateNonZero drops zero fields, and here that leaves no column at all. It reports success
  // with 0 rows, so a caller cannot tell this from a condition that matched nothing.
  auto nothing = UpdateNonZero(*db_, UserSession{}, "`id` = ?", {std::string("s")});
  ASSERT_TRUE(nothing);
  EXPECT_EQ(*nothing, 0u);

  UserApiKey k;
  k.Id = "k1";
  k.UsageCount = 1;
  ASSERT_TRUE(Insert(*db_, k));
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      // The server does the addition within one statement, so parallel updates cannot overwrite
      // each other. Reading the count, adding in C++ and writing it back could lose some.
      for (int j = 0; j < 5; ++j)
        (void)UpdateSet<UserApiKey>(*db_, "`usage_count` = `usage_count` + 1", {}, "`id` = ?", {std::string("k1")});
    });
  for (auto& t : threads) t.join();
  // The starting 1 plus 8 threads times 5 updates. The results of the updates are discarded above,
  // so a failed one shows up here as a lower count.
  EXPECT_EQ(First<UserApiKey>(*db_, "`id` = ?", {std::string("k1")})->UsageCount, 41u);
}

TEST_F(LiveDbTest, AKilledConnectionIsReplacedWithoutLosingTheNextStatement) {
  ASSERT_TRUE(Migrate<Notification>(*db_));
  for (RunsOn where : kBothWays) {
    SCOPED_TRACE(nameOf(where));
    // A new pool for each round, so that it holds just one connection and the killed one is sure
    // to be the one the next statement would get.
    auto opened = platform::db::Open(options_);
    ASSERT_TRUE(opened);
    platform::db::Database& db = **opened;
    // The second round works on the same database, so the row left by the first has to go before
    // rows are counted again.
    ASSERT_TRUE(db.exec("DELETE FROM notifications"));
    runIn(where, [&] {
      auto id = db.query("SELECT CONNECTION_ID()");
      ASSERT_TRUE(id);
      const std::string connectionId = *id->rows.at(0).at(0);
      // The pool holds that one idle connection; the server ends it behind the pool's back.
      ASSERT_TRUE(admin_->exec("KILL CONNECTION " + connectionId));
      // Gives the server time to close its side, so that the next statement meets a connection
      // that is already dead and not one that dies during use.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));

      // The statement is cached on the dead connection: the pool sees the connection closed before use.
      auto again = db.query("SELECT CONNECTION_ID()");
      ASSERT_TRUE(again) << again.error().message;
      // A different id proves that the statement ran on a new connection; the caller saw no error.
      EXPECT_NE(*again->rows.at(0).at(0), connectionId);

      const std::string second = *again->rows.at(0).at(0);
      ASSERT_TRUE(admin_->exec("KILL CONNECTION " + second));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      Notification n;
      n.Id = "n1";
      n.Title = "after the kill";
      ASSERT_TRUE(Insert(db, n));  // a write on the killed connection goes to a new one, once
      auto count = Count<Notification>(db);
      ASSERT_TRUE(count);
      EXPECT_EQ(*count, 1);  // written exactly once

      // A connection killed while its statement runs: the statement fails as lost, it is not sent
      // again, and the next one runs on a new connection.
      auto victim = db.query("SELECT CONNECTION_ID()");
      ASSERT_TRUE(victim);
      // Runs on a thread of its own, because the body is held up in the INSERT below. The 200 ms
      // let that statement start, and its five seconds of sleep leave ample time for the kill.
      std::thread killer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_TRUE(admin_->exec("KILL CONNECTION " + *victim->rows.at(0).at(0)));
      });
      auto cut = db.exec("INSERT INTO notifications (id, title) SELECT 'n2', SLEEP(5)");
      // Joined before the assertions: a failed ASSERT returns, and destroying a thread that is
      // still joinable would end the whole program.
      killer.join();
      ASSERT_FALSE(cut);
      EXPECT_TRUE(platform::db::IsConnectionLost(cut.error().code)) << cut.error().code << " " << cut.error().message;
      auto after = Count<Notification>(db);
      ASSERT_TRUE(after) << after.error().message;
      // Still just n1: the interrupted insert left no row, and it was not repeated on the new
      // connection. A statement lost midway is reported, since the pool cannot know whether it
      // took effect.
      EXPECT_EQ(*after, 1);
    });
  }
}

TEST_F(LiveDbTest, MoreFibersThanConnectionsShareThePoolWithoutBlockingTheirThread) {
  Options two = options_;
  // Far fewer than the 24 fibers, so most of them have to wait for a connection.
  two.maxConnections = 2;
  auto opened = platform::db::Open(two);
  ASSERT_TRUE(opened);
  platform::db::Database& db = **opened;
  constexpr int kFibers = 24;
  std::mutex mu;
  std::set<std::string> connections;  // guarded by mu
  std::atomic<int> right{0};
  std::promise<void> done;
  std::atomic<int> left{kFibers};
  {
    // The inner block ends the event thread before the counters are checked, while the locals that
    // the fibers captured by reference still exist.
    platform::fiber::EventThreads threads(1);  // every fiber on one thread
    for (int i = 0; i < kFibers; ++i) {
      threads.spawn(0, [&, i] {
        const platform::db::Param p[] = {std::int64_t{i}};
        // Long enough that the other fibers reach the pool while both connections are busy.
        auto r = db.query("SELECT ? * 2, CONNECTION_ID(), SLEEP(0.05)", p);
        // Each fiber expects twice its own number, so an answer handed to the wrong fiber would
        // not be counted. Fiber 7 must get "14".
        if (r && r->rows.size() == 1 && r->rows[0].at(0) == std::to_string(2 * i)) {
          ++right;
          std::lock_guard lock(mu);
          connections.insert(*r->rows[0].at(1));
        }
        // Counted down whether the query succeeded or not, so a failure shows in the count of
        // right answers and not as a wait until the timeout.
        if (--left == 0) done.set_value();
      });
    }
    // At 50 ms a statement on two connections, 24 statements need about 0.6 seconds. The 20
    // seconds are there to turn a stuck pool into a failure instead of a hang.
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  }
  EXPECT_EQ(right.load(), kFibers);
  // Both connections ran statements: a fiber waiting for its answer let the thread run the others.
  EXPECT_EQ(connections.size(), 2u);
}

TEST_F(LiveDbTest, AStatementIsPreparedOncePerConnectionAndSurvivesASchemaChange) {
  Options one = options_;
  // The counter read below belongs to one session, and prepared statements belong to one
  // connection, so the counts mean something only on a single connection.
  one.maxConnections = 1;  // every statement on the same connection
  auto opened = platform::db::Open(one);
  ASSERT_TRUE(opened);
  platform::db::Database& db = **opened;
  ASSERT_TRUE(db.exec("CREATE TABLE t (id INT PRIMARY KEY, name VARCHAR(20))"));
  ASSERT_TRUE(db.exec("INSERT INTO t VALUES (1, 'one'), (2, 'two')"));
  const auto prepares = [&] {
    // The status statement goes through the same cache. Its first use is prepared and counted as
    // well; later uses add nothing while it stays cached. The row holds name and value, hence
    // column 1.
    auto r = db.query("SHOW SESSION STATUS LIKE 'Com_stmt_prepare'");
    EXPECT_TRUE(r);
    return r ? std::stoll(r->rows.at(0).at(1).value()) : -1;
  };
  const std::string select = "SELECT id, name FROM t WHERE id = ?";
  const platform::db::Param first[] = {std::int64_t{1}};
  const platform::db::Param second[] = {std::int64_t{2}};

  const long long before = prepares();
  auto a = db.query(select, first);
  auto b = db.query(select, second);
  const long long after = prepares();
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(*a->rows.at(0).at(1), "one");
  EXPECT_EQ(*b->rows.at(0).at(1), "two");
  EXPECT_EQ(after - before, 1);  // the select once; the status statement itself was cached

  // Another session changes the table between two uses: a new column, and a new type for a read one.
  const std::string star = "SELECT * FROM t WHERE id = ?";
  // Prepares the statement while the table still has two columns, so that the later use meets a
  // result of another shape.
  ASSERT_TRUE(db.query(star, first));
  // The name column grows from 20 to 2,000 characters. A result buffer kept at the size of the
  // first use would be too small for the 1,000 characters stored next.
  ASSERT_TRUE(admin_->exec("ALTER TABLE `" + name_ + "`.t ADD COLUMN extra INT NOT NULL DEFAULT 7, "
                           "MODIFY name VARCHAR(2000)"));
  ASSERT_TRUE(admin_->exec("UPDATE `" + name_ + "`.t SET name = ? WHERE id = 1",
                           {std::vector<platform::db::Param>{std::string(1000, 'n')}}));
  auto c = db.query(select, first);
  ASSERT_TRUE(c) << c.error().message;
  ASSERT_EQ(c->columns.size(), 2u);
  EXPECT_EQ(*c->rows.at(0).at(1), std::string(1000, 'n'));
  auto wide = db.query(star, first);  // its result gained a column
  ASSERT_TRUE(wide) << wide.error().message;
  ASSERT_EQ(wide->columns.size(), 3u);
  EXPECT_EQ(*wide->rows.at(0).at(2), "7");

  // A column the statement names goes away: the use fails, and works again once the column is back.
  const std::string names = "SELECT name FROM t WHERE id = ?";
  // Must succeed first, so that the statement is already cached when its column disappears.
  ASSERT_TRUE(db.query(names, first));
  ASSERT_TRUE(db.exec("ALTER TABLE t DROP COLUMN name"));
  auto gone = db.query(names, first);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code, 1054u);
  ASSERT_TRUE(db.exec("ALTER TABLE t ADD COLUMN name VARCHAR(20) NOT NULL DEFAULT 'back'"));
  auto back = db.query(names, second);
  ASSERT_TRUE(back) << back.error().message;
  // The column is new, so the row no longer holds "two" but the default that the server gave to
  // existing rows.
  EXPECT_EQ(*back->rows.at(0).at(0), "back");
}

TEST_F(LiveDbTest, TheStatementCacheDropsTheLeastRecentlyUsedAndEveryStatementStillAnswers) {
  Options one = options_;
  one.maxConnections = 1;
  auto opened = platform::db::Open(one);
  ASSERT_TRUE(opened);
  platform::db::Database& db = **opened;
  const auto prepares = [&] {
    auto r = db.query("SHOW SESSION STATUS LIKE 'Com_stmt_prepare'");
    EXPECT_TRUE(r);
    return r ? std::stoll(r->rows.at(0).at(1).value()) : -1;
  };
  // More distinct statements than a connection keeps, each with its own column count and parameters.
  const auto sql = [](int i) {
    // For i = 5 the text is "SELECT ? + 5, 1, 1": 5 % 3 gives two extra columns, three in all.
    // Neighbouring statements differ in shape, so a mixed-up cache entry would show in the column
    // count.
    std::string text = "SELECT ? + " + std::to_string(i);
    for (int extra = 0; extra < i % 3; ++extra) text += ", 1";
    return text;
  };
  const auto run = [&](int i) {
    const platform::db::Param p[] = {std::int64_t{1000}};
    auto r = db.query(sql(i), p);
    // A failed ASSERT here leaves only this lambda; the loop that calls it goes on with the next
    // statement.
    ASSERT_TRUE(r) << sql(i) << ": " << r.error().message;
    ASSERT_EQ(r->columns.size(), 1u + i % 3);
    EXPECT_EQ(*r->rows.at(0).at(0), std::to_string(1000 + i));
  };
  // Has to stay above the number of statements a connection keeps. With a larger cache statement 0
  // would still be prepared, and the last check would fail.
  constexpr int kStatements = 200;
  for (int i = 0; i < kStatements; ++i) run(i);
  prepares();  // the status read itself may have been dropped; now it is kept
  const long long before = prepares();
  run(kStatements - 1);  // recent: still prepared
  EXPECT_EQ(prepares() - before, 0);
  run(0);  // the oldest: dropped, prepared anew
  // Counted from the same starting value: the recent statement added nothing, so the one new
  // preparation belongs to statement 0.
  EXPECT_EQ(prepares() - before, 1);
}

TEST_F(LiveDbTest, StatementLogWritesFailuresAndMissesWithTheirSqlOnly) {
  Options logged = options_;
  logged.logFailures = true;
  auto db = platform::db::Open(logged);
  ASSERT_TRUE(db);
  ASSERT_TRUE(Migrate<User>(**db));
  // Starts after the migration, so only the three statements below can appear in the captured
  // text.
  testing::internal::CaptureStdout();
  (void)First<User>(**db, "`username` = ?", {std::string("secret-value")});
  (void)(*db)->query("SELECT * FROM no_such_table");
  (void)(*db)->query("SELECT 1");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("record not found"), std::string::npos) << out;
  EXPECT_NE(out.find("FROM `users` WHERE `username` = ?"), std::string::npos) << out;
  // 1146 is the server's error for a table that does not exist.
  EXPECT_NE(out.find("Error 1146"), std::string::npos) << out;
  EXPECT_NE(out.find("SELECT * FROM no_such_table"), std::string::npos) << out;
  EXPECT_EQ(out.find("secret-value"), std::string::npos) << out;  // values are never logged
  // The successful statement leaves no trace: logFailures writes misses and errors only.
  EXPECT_EQ(out.find("SELECT 1"), std::string::npos) << out;
}

TEST_F(LiveDbTest, PoolMetricsCountStatementsFailuresAndConnectionsInUse) {
  // A pool of its own, because the counts below are exact and the fixture's pool has counted its
  // own statements.
  auto opened = platform::db::Open(options_);  // its check is the first statement
  ASSERT_TRUE(opened);
  platform::db::Database& db = **opened;
  ASSERT_TRUE(db.query("SELECT 1"));
  ASSERT_FALSE(db.query("SELECT * FROM no_such_table"));
  auto metrics = [&db] {
    base::metrics::Writer out;
    db.writeMetrics(out);
    return out.take();
  };
  // Compares whole lines, with the line breaks on both sides. Otherwise a total of 3 would also
  // match 30.
  auto has = [](const std::string& text, const std::string& line) { return text.find("\n" + line + "\n") != std::string::npos; };
  std::string text = metrics();
  // The check made on opening, SELECT 1 and the failing query make three. A failed statement
  // counts both as a statement and as an error.
  EXPECT_TRUE(has(text, "opsdesk_db_statements_total 3")) << text;
  EXPECT_TRUE(has(text, "opsdesk_db_errors_total 1")) << text;
  EXPECT_TRUE(has(text, "opsdesk_db_connection_wait_seconds_count 3")) << text;
  // The statements ran one after another, so one connection served them all and is idle again,
  // even after the failed one.
  EXPECT_TRUE(has(text, "opsdesk_db_connections{state=\"idle\"} 1")) << text;
  EXPECT_TRUE(has(text, "opsdesk_db_connections{state=\"in_use\"} 0")) << text;

  // While a statement runs, its connection is in use and a second one serves the other statements.
  std::thread sleeper([&db] { EXPECT_TRUE(db.query("SELECT SLEEP(1.5)")); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The sleeper starts at a moment of its own, so the gauge is polled every 10 ms, well within its
  // 1.5 seconds. The text is assigned in the condition, so the checks below use the very snapshot
  // that ended the loop.
  while (!has(text = metrics(), "opsdesk_db_connections{state=\"in_use\"} 1") &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The only connection was idle before and is now taken, so the idle count falls to 0 as the
  // other rises to 1.
  EXPECT_TRUE(has(text, "opsdesk_db_connections{state=\"idle\"} 0")) << text;
  EXPECT_TRUE(has(text, "opsdesk_db_connections{state=\"in_use\"} 1")) << text;
  sleeper.join();
  // Correct right after the join only because the connection is handed back before query returns
  // to the sleeper.
  EXPECT_TRUE(has(metrics(), "opsdesk_db_connections{state=\"idle\"} 1"));
}

}  // namespace
