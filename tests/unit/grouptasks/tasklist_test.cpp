// The task list's pages and the per-category task counts, against a real MariaDB (skipped without one):
// every page answers what the plain "newest first, skip and take" query answers, and the kept counts
// stay what `category` = ? counts in the database.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "fakes/failing_database.hpp"
#include "fakes/grouptasks_fakes.hpp"
#include "fakes/scratch_database.hpp"
#include "modules/database/database.hpp"
#include "modules/grouptasks/http.hpp"
#include "modules/grouptasks/taskcounts.hpp"

namespace {

using database::GroupTasks;

class TaskListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OPSDESK_REQUIRE_SCRATCH_DB(scratch_);
    database::MigrateAll(scratch_.db());
  }

  platform::db::Database& db() { return scratch_.db(); }

  // `n` tasks of `category` straight into the table, started in the same few milliseconds so that
  // many share a start time (and one has none): only the id then orders them.
  void store(const std::string& category, int n) {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(db().exec("INSERT INTO group_tasks (id, category, started_at) VALUES (UUID(), ?, "
                            "IF(? = 0, NULL, TIMESTAMP('2024-01-01') + INTERVAL (? DIV 4) SECOND))",
                            database::Params{category, std::int64_t{i}, std::int64_t{i}}));
    }
  }

  std::vector<std::string> plainPage(const std::string& category, std::int64_t page) {
    auto rows = database::Find<GroupTasks>(db(), "`category` = ?", {category}, "`started_at` DESC, `id` DESC",
                                           utils::GroupTasksPaginationLimit,
                                           utils::PageOffset(page, utils::GroupTasksPaginationLimit));
    EXPECT_TRUE(rows);
    std::vector<std::string> ids;
    if (rows)
      for (const auto& r : *rows) ids.push_back(r.Id);
    return ids;
  }

  static std::vector<std::string> idsOf(const grouptasks::TaskListPage& page) {
    std::vector<std::string> ids;
    for (const auto& t : page.tasks) ids.push_back(t.Id);
    return ids;
  }

  std::int64_t stored(const std::string& category) {
    return database::Count<GroupTasks>(db(), "`category` = ?", {category}).value();
  }

  fakes::ScratchDatabase scratch_;
  fakes::GroupTasksFakes fakes_;
};

TEST_F(TaskListTest, EveryPageFromEitherEndIsThePlainQuerysPageAndTheyCoverEachTaskOnce) {
  store("Ops", 23);
  store("ops ", 2);  // the collation matches it with "Ops": the list holds it too
  store("Other", 4);
  auto rt = fakes_.runtime(db());
  std::set<std::string> seen;
  for (std::int64_t page = -1; page <= 7; ++page) {
    const auto read = grouptasks::ListGroupTasks(rt, "Ops", page);
    ASSERT_TRUE(read) << page;
    const auto& answer = *read;
    EXPECT_EQ(idsOf(answer), plainPage("Ops", page)) << "page " << page;
    EXPECT_EQ(answer.totalPages, 5) << "page " << page;
    if (page >= 1)
      for (const auto& id : idsOf(answer)) EXPECT_TRUE(seen.insert(id).second) << "page " << page << " " << id;
  }
  EXPECT_EQ(seen.size(), 25u);

  const auto none = grouptasks::ListGroupTasks(rt, "Nothing", 1);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->tasks.empty());
  EXPECT_EQ(none->totalPages, 0);
}

TEST_F(TaskListTest, AFailedCountOrPageIsReportedAndAFailedCountIsNotKept) {
  store("Ops", 12);
  fakes::FailingDatabase failing(db());
  grouptasks::TaskCounts kept(1);
  grouptasks::Runtime rt{failing,      fakes_.outbox,  fakes_.processes, fakes_.clock, fakes_.locks,
                         fakes_.categories, fakes_.scripts, fakes_.live,      kept};
  failing.failNext("SELECT COUNT(*)", 1);
  const auto uncounted = grouptasks::ListGroupTasks(rt, "Ops", 3);
  ASSERT_FALSE(uncounted);
  EXPECT_EQ(uncounted.error().kind, base::ErrorKind::Database);
  auto answer = grouptasks::ListGroupTasks(rt, "Ops", 3);  // counted now, and kept
  ASSERT_TRUE(answer);
  EXPECT_EQ(idsOf(*answer), plainPage("Ops", 3));
  EXPECT_EQ(answer->totalPages, 3);

  for (std::int64_t page : {1, 3}) {  // read from either end
    failing.failNext("FROM `group_tasks`", 1);
    answer = grouptasks::ListGroupTasks(rt, "Ops", page);
    ASSERT_FALSE(answer) << page;
    EXPECT_EQ(answer.error().kind, base::ErrorKind::Database) << page;
  }
}

TEST_F(TaskListTest, KeptCountsFollowStoredTasksAsTheDatabaseCountsThem) {
  store("Ops", 3);
  store("OPS", 2);  // counted with "Ops" by the database
  store("Build", 4);
  grouptasks::TaskCounts counts(1);  // keeps every count of a task or more
  ASSERT_TRUE(counts.load(db(), {"Ops", "Build", "Empty"}));

  // Each step stores one task straight into the table, tells the counts, and then checks every
  // category asked for against the database's own count.
  struct Step {
    const char* stored;  // the category of the new task
    bool unsure;         // its write reported a failure
  };
  const Step steps[] = {{"Build", false}, {"Ops", false}, {"ops", false}, {"Build ", false},
                        {"Bùild", false}, {"New", false},  {"Ops", true}};
  const std::vector<std::string> asked = {"Ops", "OPS", "ops", "Build", "build", "New", "Bùild", "Empty"};
  for (const auto& a : asked) EXPECT_EQ(counts.count(db(), a).value(), stored(a)) << "before: " << a;
  for (const auto& step : steps) {
    store(step.stored, 1);
    if (step.unsure) {
      counts.unsure(step.stored);
    } else {
      counts.added(step.stored);
    }
    for (const auto& a : asked)
      EXPECT_EQ(counts.count(db(), a).value(), stored(a)) << "after storing " << step.stored << ": " << a;
  }
}

TEST_F(TaskListTest, OnlyLargeCategoriesAreKeptSoSmallOnesSeeRowsWrittenByOthers) {
  store("Small", 2);
  store("Large", 3);
  grouptasks::TaskCounts counts(3);
  ASSERT_TRUE(counts.load(db(), {"Small", "Large"}));
  store("Small", 1);
  store("Large", 1);  // not through the server: the kept count cannot know
  EXPECT_EQ(counts.count(db(), "Small").value(), 3);
  EXPECT_EQ(counts.count(db(), "Large").value(), 3);
  counts.added("Large");
  EXPECT_EQ(counts.count(db(), "Large").value(), 4);
}

// The load counts many categories in a few statements; each category keeps its own count, however the
// statement's rows are ordered.
TEST_F(TaskListTest, TheLoadCountsEveryCategoryOfAManyStatementBatchAsItsOwn) {
  std::vector<std::string> categories;
  for (int i = 0; i < 250; ++i) {
    categories.push_back("C" + std::to_string(1000 + i));
    store(categories.back(), i % 3);
  }
  grouptasks::TaskCounts counts(1);
  ASSERT_TRUE(counts.load(db(), categories));
  fakes::FailingDatabase failing(db());
  failing.failNext("COUNT(*)", 1000);  // a count read after the load would fail
  for (int i = 0; i < 250; ++i) {
    if (i % 3 == 0) continue;  // an empty category is not kept
    EXPECT_EQ(counts.count(failing, categories[i]).value(), i % 3) << categories[i];
  }
  EXPECT_EQ(failing.failures(), 0);
}

TEST_F(TaskListTest, ACountThatCannotBeReadIsAnErrorAndNotKept) {
  store("Ops", 2);
  fakes::FailingDatabase failing(db());
  grouptasks::TaskCounts counts(1);
  failing.failNext("COUNT(*)", 2);
  EXPECT_FALSE(counts.load(failing, {"Ops"}));
  EXPECT_FALSE(counts.count(failing, "Ops"));
  EXPECT_EQ(counts.count(failing, "Ops").value(), 2);
  EXPECT_EQ(failing.failures(), 2);
}

// Passes every statement on; each SELECT is first explained with the same parameters, and the index
// MariaDB chose for it is kept with its text.
class ExplainingDatabase final : public platform::db::Database {
 public:
  explicit ExplainingDatabase(platform::db::Database& inner) : inner_(inner) {}

  struct Plan {
    std::string sql;
    std::string key;    // empty when no index is used
    std::string extra;  // "Using where; Using filesort" ...
  };
  std::vector<Plan> plans;

  std::expected<platform::db::ExecResult, platform::db::Error> exec(std::string_view sql,
                                                                    std::span<const platform::db::Param> p) override {
    return inner_.exec(sql, p);
  }
  std::expected<platform::db::ResultSet, platform::db::Error> query(std::string_view sql,
                                                                    std::span<const platform::db::Param> p) override {
    if (sql.starts_with("SELECT")) {
      auto plan = inner_.query("EXPLAIN " + std::string(sql), p);
      EXPECT_TRUE(plan) << sql;
      if (plan && !plan->rows.empty()) {
        const auto& row = plan->rows[0];  // id, select_type, table, type, possible_keys, key, key_len, ref, rows, Extra
        plans.push_back({std::string(sql), row.at(5).value_or(""), row.at(9).value_or("")});
      }
    }
    return inner_.query(sql, p);
  }
  void logMissingRow(std::string_view sql) override { inner_.logMissingRow(sql); }

 private:
  platform::db::Database& inner_;
};

TEST_F(TaskListTest, ListsCountsAndLookupsReadByTheirIndexes) {
  // Enough rows of enough keys that a scan would cost more than the index.
  for (const char* seed :
       {"INSERT INTO group_tasks (id, category, started_at, status) SELECT UUID(), CONCAT('c', seq % 20), "
        "TIMESTAMP('2024-01-01') + INTERVAL seq SECOND, 3 FROM seq_1_to_4000",
        "INSERT INTO group_task_steps (id, group_tasks_id, step, status) SELECT UUID(), CONCAT('t', seq % 2000), "
        "seq % 3, 3 FROM seq_1_to_4000",
        "INSERT INTO users (id, username, email) SELECT UUID(), CONCAT('u', seq), CONCAT('u', seq, '@x') "
        "FROM seq_1_to_2000",
        "INSERT INTO user_sessions (id, user_id) SELECT UUID(), CONCAT('u', seq % 1000) FROM seq_1_to_2000",
        "INSERT INTO user_api_keys (id, token, user_id) SELECT UUID(), UUID(), CONCAT('u', seq % 1000) "
        "FROM seq_1_to_2000",
        "INSERT INTO role_permissions (role_id, permission_id) SELECT CONCAT('r', seq % 50), CONCAT('p', seq % 40) "
        "FROM seq_1_to_2000",
        "INSERT INTO notifications (id, user_id, created_at) SELECT UUID(), CONCAT('u', seq % 200), "
        "TIMESTAMP('2024-01-01') + INTERVAL seq SECOND FROM seq_1_to_4000",
        "INSERT INTO equipment_documentations (id, stock_item_id, created_at) SELECT UUID(), CONCAT('s', seq % 200), "
        "TIMESTAMP('2024-01-01') + INTERVAL seq SECOND FROM seq_1_to_4000",
        "ANALYZE TABLE group_tasks, group_task_steps, users, user_sessions, user_api_keys, role_permissions, "
        "notifications, equipment_documentations"})
    ASSERT_TRUE(db().query(seed)) << seed;

  ExplainingDatabase explaining(db());
  auto rt = fakes_.runtime(explaining);
  EXPECT_EQ(grouptasks::ListGroupTasks(rt, "c7", 1).value().tasks.size(), 5u);   // counts, then page 1
  EXPECT_EQ(grouptasks::ListGroupTasks(rt, "c7", 40).value().tasks.size(), 5u);  // the last page, from the oldest end
  const auto someTask = db().query("SELECT id FROM group_tasks LIMIT 1");
  ASSERT_TRUE(someTask);
  EXPECT_TRUE(grouptasks::GetGroupTaskSteps(rt, someTask->rows.at(0).at(0).value()));  // the task, its steps
  // The lookups and pages of the other tables, with the conditions and orders their callers use.
  const std::string one = "x";
  (void)database::First<database::User>(explaining, "`username` = ?", {one});
  (void)database::Count<database::User>(explaining, "`email` = ?", {one});
  (void)database::Find<database::UserSession>(explaining, "`user_id` = ?", {one});
  (void)database::First<database::UserApiKey>(explaining, "`token` = ?", {one});
  (void)database::Find<database::UserApiKey>(explaining, "`user_id` = ?", {one});
  (void)database::Find<database::RolePermission>(explaining, "`role_id` = ?", {one});
  (void)database::Count<database::RolePermission>(explaining, "`role_id` = ? AND `permission_id` = ?", {one, one});
  (void)database::Find<database::RolePermission>(explaining, "`permission_id` = ?", {one});
  (void)database::Find<database::Notification>(explaining, "`user_id` = ?", {one}, "`created_at` DESC, `id` DESC",
                                               10, 10);
  (void)database::Count<database::Notification>(explaining, "`user_id` = ?", {one});
  (void)database::Find<database::EquipmentDocumentation>(explaining, "`stock_item_id` = ?", {one},
                                                         "`created_at` DESC, `id` DESC", 3, 3);
  (void)database::Find<database::GroupTaskSteps>(explaining, "`status` = ?", {std::int64_t{2}});

  ASSERT_GE(explaining.plans.size(), 17u);
  for (const auto& plan : explaining.plans) {
    EXPECT_FALSE(plan.key.empty()) << plan.sql;
    // A page is read in the index's order; a lookup may sort its few rows by id.
    if (plan.sql.find(" DESC") != std::string::npos || plan.sql.find(" ASC") != std::string::npos)
      EXPECT_EQ(plan.extra.find("filesort"), std::string::npos) << plan.sql << ": " << plan.extra;
  }
}

}  // namespace
