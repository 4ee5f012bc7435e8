#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "database/fake_database.hpp"
#include "modules/cache/categorygroup.hpp"
#include "modules/config/config.hpp"
#include "modules/database/database.hpp"
#include "modules/systempermissions/systempermissions.hpp"
#include "modules/utils/utils.hpp"
#include "utils/log_capture.hpp"

namespace systempermissions {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Cells = std::vector<std::vector<std::optional<std::string>>>;

// The scripted fake, plus: statements whose SQL holds `failWhere` fail.
class Db : public testing_db::FakeDatabase {
 public:
  std::string failWhere;

  std::expected<testing_db::ExecResult, testing_db::Error> exec(std::string_view sql,
                                                                std::span<const testing_db::Param> params) override {
    if (shouldFail(sql)) {
      statements.push_back({std::string(sql), {params.begin(), params.end()}});
      return std::unexpected(testing_db::Error{1146, "Table 'f.x' doesn't exist"});
    }
    return FakeDatabase::exec(sql, params);
  }
  std::expected<testing_db::ResultSet, testing_db::Error> query(std::string_view sql,
                                                               std::span<const testing_db::Param> params) override {
    if (shouldFail(sql)) {
      statements.push_back({std::string(sql), {params.begin(), params.end()}});
      return std::unexpected(testing_db::Error{2013, "Lost connection to server during query"});
    }
    return FakeDatabase::query(sql, params);
  }

  std::vector<std::string> sqlStartingWith(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const auto& s : statements)
      if (s.sql.rfind(prefix, 0) == 0) out.push_back(s.sql);
    return out;
  }
  const Statement* firstStartingWith(std::string_view prefix) const {
    for (const auto& s : statements)
      if (s.sql.rfind(prefix, 0) == 0) return &s;
    return nullptr;
  }

 private:
  bool shouldFail(std::string_view sql) const { return !failWhere.empty() && sql.find(failWhere) != sql.npos; }
};

std::string text(const testing_db::Param& p) {
  if (const auto* s = std::get_if<std::string>(&p)) return *s;
  return "<not text>";
}

// Role ids and names of a batch insert into role_permissions, in statement order.
std::vector<std::pair<std::string, std::string>> grantedRows(const testing_db::FakeDatabase::Statement& s) {
  std::vector<std::pair<std::string, std::string>> rows;
  for (std::size_t i = 0; i + 1 < s.params.size(); i += 2) rows.emplace_back(text(s.params[i]), text(s.params[i + 1]));
  return rows;
}

class MasterRoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = std::make_unique<Db>();
    db_ = db.get();
    database::SetDB(std::move(db));
    clearCache();
    cache::AddCategoryGroup("Production", "p1", "P", {}, {});
    cache::AddCategoryGroup("Lab", "l1", "L", {}, {});
    savedPassword_ = config::Cfg.MasterAccountPassword;
    savedEmail_ = config::Cfg.MasterAccountEmail;
  }
  void TearDown() override {
    config::Cfg.MasterAccountPassword = savedPassword_;
    config::Cfg.MasterAccountEmail = savedEmail_;
    clearCache();
    database::SetDB(nullptr);
  }
  static void clearCache() {
    for (const auto& entry : cache::GetCategoryGroups()) cache::RemoveCategory(entry.Category);
  }
  static std::vector<std::string> catalogue() {
    std::vector<std::string> names = SystemPermissions();
    for (const char* c : {"production", "lab"})
      for (const auto& t : DynamicGroupTasksPermissions()) names.push_back(ConvertXYPermission(t, c));
    return names;
  }
  static Cells column(const std::vector<std::string>& values) {
    Cells rows;
    for (const auto& v : values) rows.push_back({v});
    return rows;
  }

  Db* db_ = nullptr;
  std::string savedPassword_, savedEmail_;
};

TEST_F(MasterRoleTest, EmptyDatabaseGetsTheMasterRoleItsWholeCatalogueInOneInsertAndTheFirstAccount) {
  config::Cfg.MasterAccountPassword = "s3cret-Pa55";
  config::Cfg.MasterAccountEmail = "ops@example.test";
  db_->addRows({});       // no master role
  db_->addRows({});       // no rows of it
  db_->addRows({{"0"}});  // no user
  testing_utils::LogCapture log;

  CreateMasterRoleIfNotExist();

  const auto* role = db_->firstStartingWith("INSERT INTO `roles`");
  ASSERT_NE(role, nullptr);
  std::vector<std::string> roleTexts;
  bool master = false;
  for (const auto& p : role->params) {
    roleTexts.push_back(text(p));
    if (const auto* b = std::get_if<bool>(&p)) master = master || *b;
  }
  EXPECT_THAT(roleTexts, ::testing::Contains("Admin"));
  EXPECT_THAT(roleTexts, ::testing::Contains("Management board"));
  EXPECT_TRUE(master);
  const std::string roleId = roleTexts.at(0);
  EXPECT_EQ(roleId.size(), 36u);

  const auto grants = db_->sqlStartingWith("INSERT INTO `role_permissions`");
  ASSERT_EQ(grants.size(), 1u);
  const auto rows = grantedRows(*db_->firstStartingWith("INSERT INTO `role_permissions`"));
  ASSERT_EQ(rows.size(), 29u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].first, roleId);
    EXPECT_EQ(rows[i].second, catalogue()[i]);
  }

  const auto* user = db_->firstStartingWith("INSERT INTO `users`");
  ASSERT_NE(user, nullptr);
  std::vector<std::string> texts;
  for (const auto& p : user->params) texts.push_back(text(p));
  EXPECT_THAT(texts, ::testing::Contains(roleId));
  EXPECT_THAT(texts, ::testing::Contains("admin"));
  EXPECT_THAT(texts, ::testing::Contains("ops@example.test"));
  EXPECT_THAT(texts, ::testing::Not(::testing::Contains("s3cret-Pa55")));
  const auto hash = std::find_if(texts.begin(), texts.end(), [](const std::string& t) { return t.rfind("$2", 0) == 0; });
  ASSERT_NE(hash, texts.end());
  EXPECT_EQ(hash->substr(0, 7), "$2b$10$");
  EXPECT_TRUE(utils::ComparePassword(*hash, "s3cret-Pa55"));

  EXPECT_TRUE(log.contains("No users found. Master account was created:"));
  EXPECT_TRUE(log.contains("Username: admin"));
  EXPECT_FALSE(log.contains("s3cret-Pa55"));
}

TEST_F(MasterRoleTest, AlignedRoleCostsTwoReadsAndChangesNothing) {
  db_->addRows({{"master-id"}});
  auto held = catalogue();
  held.push_back(held[3]);  // a duplicate row stays as it is
  db_->addRows(column(held));

  EXPECT_EQ(HandleMasterRolePermissions(), "master-id");
  ASSERT_EQ(db_->statements.size(), 2u);
  EXPECT_EQ(text(db_->statements[1].params.at(0)), "master-id");
}

TEST_F(MasterRoleTest, MissingNamesAreGrantedAndOutdatedNamesWithdrawnFromEveryRole) {
  db_->addRows({{"master-id"}});
  auto held = catalogue();
  held.erase(held.begin() + 25);  // group_tasks.overview.lab.new_task
  held.erase(held.begin() + 1);   // equipment_documentation.edit
  held.push_back("group_tasks.overview.gone.view");
  held.insert(held.begin(), "group_tasks.overview.gone.new_task");
  held.push_back("group_tasks.overview.gone.view");
  db_->addRows(column(held));

  HandleMasterRolePermissions();

  const auto* grant = db_->firstStartingWith("INSERT INTO `role_permissions`");
  ASSERT_NE(grant, nullptr);
  EXPECT_THAT(grantedRows(*grant),
              ElementsAre(std::pair<std::string, std::string>{"master-id", "equipment_documentation.edit"},
                          std::pair<std::string, std::string>{"master-id", "group_tasks.overview.lab.new_task"}));
  std::vector<std::string> deleted;
  for (const auto& s : db_->statements) {
    if (s.sql.rfind("DELETE", 0) != 0) continue;
    EXPECT_EQ(s.sql, "DELETE FROM `role_permissions` WHERE `permission_id` = ?");  // all roles, not only master
    deleted.push_back(text(s.params.at(0)));
  }
  EXPECT_THAT(deleted, ElementsAre("group_tasks.overview.gone.new_task", "group_tasks.overview.gone.view"));
}

TEST_F(MasterRoleTest, CategoriesDifferingOnlyInCaseGrantTheirNamesTwiceToANewRole) {
  cache::AddCategoryGroup("production", "p2", "P", {}, {});
  db_->addRows({{"master-id"}});
  db_->addRows({});
  HandleMasterRolePermissions();
  const auto rows = grantedRows(*db_->firstStartingWith("INSERT INTO `role_permissions`"));
  ASSERT_EQ(rows.size(), 33u);
  EXPECT_EQ(rows[21].second, "group_tasks.overview.production.new_task");
  EXPECT_EQ(rows[29].second, "group_tasks.overview.production.new_task");
}

TEST_F(MasterRoleTest, UnreadableRolePermissionsAreNotTakenForNone) {
  db_->addRows({{"master-id"}});
  db_->failWhere = "FROM `role_permissions`";
  testing_utils::LogCapture log;

  EXPECT_EQ(HandleMasterRolePermissions(), "master-id");
  EXPECT_TRUE(db_->sqlStartingWith("INSERT").empty());
  EXPECT_TRUE(db_->sqlStartingWith("DELETE").empty());
  EXPECT_TRUE(log.contains("Lost connection to server during query"));
}

TEST_F(MasterRoleTest, MasterRoleThatCannotBeStoredEndsStartUpButNotARunningServer) {
  db_->failWhere = "INSERT INTO `roles`";
  EXPECT_EXIT(CreateMasterRoleIfNotExist(), ::testing::ExitedWithCode(2), "");

  testing_utils::LogCapture log;
  EXPECT_EQ(HandleMasterRolePermissions(), "");
  EXPECT_TRUE(db_->sqlStartingWith("INSERT INTO `role_permissions`").empty());
  EXPECT_TRUE(log.contains("Failed to create master role"));
}

TEST_F(MasterRoleTest, FirstAccountIsCreatedOnlyForAnEmptyUsersTableAndASetPassword) {
  struct Case {
    const char* name;
    std::optional<std::string> count;  // nullopt: the count fails
    std::string password;
    const char* logged;  // nullptr: nothing logged
  };
  const Case cases[] = {
      {"users exist", "3", "pw", nullptr},
      {"count fails", std::nullopt, "pw", "no master account was created"},
      {"password unset", "0", "", "MASTER_ACCOUNT_PASSWORD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db_->statements.clear();
    db_->results.clear();
    db_->addRows({{"master-id"}});
    db_->addRows(column(catalogue()));
    if (c.count) db_->addRows({{*c.count}});
    db_->failWhere = c.count ? "" : "COUNT(*)";
    config::Cfg.MasterAccountPassword = c.password;
    testing_utils::LogCapture log;

    CreateMasterRoleIfNotExist();

    EXPECT_TRUE(db_->sqlStartingWith("INSERT INTO `users`").empty());
    EXPECT_FALSE(log.contains("Master account was created"));
    if (c.logged) {
      EXPECT_TRUE(log.contains(c.logged)) << log.all();
    } else {
      EXPECT_TRUE(log.lines().empty()) << log.all();
    }
  }
}

TEST_F(MasterRoleTest, HasPermissionReadsTheUserThenOneRow) {
  EXPECT_FALSE(HasPermission("nobody", "admin_area.logs"));  // no user row
  EXPECT_EQ(db_->statements.size(), 1u);
  EXPECT_EQ(db_->missingRows.size(), 1u);

  db_->statements.clear();
  db_->addRows({{"role-1"}});
  db_->addRows({{"1"}});
  EXPECT_TRUE(HasXYPermission("u1", "group_tasks.overview.XY.view", "Lab"));
  ASSERT_EQ(db_->statements.size(), 2u);
  EXPECT_EQ(text(db_->statements[0].params.at(0)), "u1");
  EXPECT_EQ(text(db_->statements[1].params.at(0)), "role-1");
  EXPECT_EQ(text(db_->statements[1].params.at(1)), "group_tasks.overview.lab.view");

  db_->addRows({{"role-1"}});
  EXPECT_FALSE(HasPermission("u1", "admin_area.logs"));  // no row
  db_->failWhere = "FROM `users`";
  EXPECT_FALSE(HasPermission("u1", "admin_area.logs"));  // database failure
}

TEST_F(MasterRoleTest, HasOnePermissionMatchesAnyGivenName) {
  EXPECT_FALSE(HasOnePermission("u1", {}));
  EXPECT_TRUE(db_->statements.empty());

  db_->addRows({{"role-1"}});
  db_->addRows(column({"admin_area.logs", "admin_area.roles.update_role"}));
  EXPECT_TRUE(HasOnePermission("u1", {"admin_area.roles.create_new_role", "admin_area.roles.update_role"}));
  EXPECT_EQ(db_->statements.size(), 2u);

  db_->addRows({{"role-1"}});
  db_->addRows(column({"admin_area.logs"}));
  EXPECT_FALSE(HasOnePermission("u1", {"admin_area.roles.create_new_role"}));
  EXPECT_FALSE(HasOnePermission("nobody", {"admin_area.logs"}));
}

TEST_F(MasterRoleTest, RoleSortingOrderIsTheMaximumPlusOneOrZeroWithAnError) {
  db_->addRows({{"0"}});
  EXPECT_EQ(GetRoleSortingOrder(), 1);
  db_->addRows({{"41"}});
  EXPECT_EQ(GetRoleSortingOrder(), 42);

  testing_utils::LogCapture log;
  db_->addRows({{std::nullopt}});  // no role at all
  EXPECT_EQ(GetRoleSortingOrder(), 0);
  db_->failWhere = "MAX(";
  EXPECT_EQ(GetRoleSortingOrder(), 0);
  ASSERT_EQ(log.lines().size(), 2u);
  EXPECT_THAT(log.lines()[0], HasSubstr("Error getting role sorting order "));
  EXPECT_THAT(log.lines()[1], HasSubstr("Error getting role sorting order Lost connection"));
}

TEST_F(MasterRoleTest, RemovingACategoryDeletesItsFourNamesFromEveryRole) {
  const auto removed = RemoveDynamicGroupTasksPermissionsByCategory("Demo");
  EXPECT_THAT(removed, ElementsAre("group_tasks.overview.demo.new_task", "group_tasks.overview.demo.reload_group_config",
                                   "group_tasks.overview.demo.install_python_packages",
                                   "group_tasks.overview.demo.view"));
  ASSERT_EQ(db_->statements.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(db_->statements[i].sql, "DELETE FROM `role_permissions` WHERE `permission_id` = ?");
    EXPECT_EQ(text(db_->statements[i].params.at(0)), removed[i]);
  }
}

}  // namespace
}  // namespace systempermissions
