// The master role, the first account and the permission checks against a scratch MariaDB database
// (skipped without OPSDESK_TEST_DB_*), behind a failure switch for the statements that must fail.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "fakes/failing_database.hpp"
#include "fakes/scratch_database.hpp"
#include "fakes/shared_database.hpp"
#include "modules/cache/categorygroup.hpp"
#include "modules/config/config.hpp"
#include "modules/database/database.hpp"
#include "modules/systempermissions/systempermissions.hpp"
#include "modules/utils/utils.hpp"
#include "utils/log_capture.hpp"

namespace systempermissions {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAreArray;

// Installs a scratch database behind a failure switch as the shared database, because most
// functions under test take no database argument. `inner_` goes around the switch and `db_` is the
// switch itself, so seeding and checking rows never uses up a failure armed for the code under
// test.
class MasterRoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OPSDESK_REQUIRE_SCRATCH_DB(shared_.scratch);
    shared_.install();
    inner_ = &shared_.inner();
    db_ = &shared_.failing();
    ASSERT_TRUE(database::Migrate<database::Role>(database::DB()));
    ASSERT_TRUE(database::Migrate<database::RolePermission>(database::DB()));
    ASSERT_TRUE(database::Migrate<database::User>(database::DB()));
    // Two categories with four templates each add 8 names to the 21 fixed ones.
    categories_.AddCategoryGroup("Production", "p1", "P", {}, {});
    categories_.AddCategoryGroup("Lab", "l1", "L", {}, {});
    saved_ = config::Cfg;
    config::Cfg.LogManagerServerUrl.clear();
  }
  void TearDown() override {
    // TearDown also runs after a skipped set-up. `db_` is then still null and `saved_` holds no
    // configuration to put back.
    if (db_) config::Cfg = saved_;
    database::SetDB(nullptr);
  }
  // The full set a master role should hold. The order is fixed and one test relies on it: indexes
  // 0 to 20 are the fixed names, 21 to 24 production and 25 to 28 lab.
  static std::vector<std::string> catalogue() {
    std::vector<std::string> names = SystemPermissions();
    for (const char* c : {"production", "lab"})
      for (const auto& t : DynamicGroupTasksPermissions()) names.push_back(ConvertXYPermission(t, c));
    return names;
  }
  // Rows read behind the failure switch, from the database itself.
  std::vector<database::Role> roles() {
    auto rows = database::Find<database::Role>(*inner_);
    EXPECT_TRUE(rows) << rows.error().message;
    return rows ? *rows : std::vector<database::Role>{};
  }
  // The query asks for no order, so longer results are compared without regard to order. A failed
  // read is reported as a test failure and gives an empty list.
  std::vector<std::string> permissionsOf(const std::string& roleId) {
    auto rows = database::Find<database::RolePermission>(*inner_, "`role_id` = ?", {roleId});
    EXPECT_TRUE(rows) << rows.error().message;
    std::vector<std::string> names;
    if (rows)
      for (const auto& r : *rows) names.push_back(r.PermissionId);
    return names;
  }
  std::vector<database::User> users() {
    auto rows = database::Find<database::User>(*inner_);
    EXPECT_TRUE(rows) << rows.error().message;
    return rows ? *rows : std::vector<database::User>{};
  }
  // Writes the role first and then one row per name. Names are stored as given, without checking
  // for duplicates, so a test can set up repeated or outdated rows.
  void storeRole(const std::string& id, bool master, const std::vector<std::string>& names, std::int64_t order = 0) {
    database::Role role;
    role.Id = id;
    role.Master = master;
    role.DisplayName = id;
    role.SortingOrder = order;
    ASSERT_TRUE(database::Insert(*inner_, role));
    for (const auto& name : names) {
      database::RolePermission row{id, name};
      ASSERT_TRUE(database::Insert(*inner_, row));
    }
  }
  void storeUser(const std::string& id, const std::string& roleId) {
    database::User user;
    user.Id = id;
    user.RoleId = roleId;
    user.Username = id;
    ASSERT_TRUE(database::Insert(*inner_, user));
  }

  fakes::SharedScratchDatabase shared_;
  platform::db::Database* inner_ = nullptr;
  fakes::FailingDatabase* db_ = nullptr;
  cache::CategoryGroups categories_;
  config::Config saved_;
};

TEST_F(MasterRoleTest, EmptyDatabaseGetsTheMasterRoleWithItsWholeCatalogueAndTheFirstAccount) {
  // Without a password no first account is created, so this must be set before the call.
  config::Cfg.MasterAccountPassword = "s3cret-Pa55";
  config::Cfg.MasterAccountEmail = "ops@example.test";
  testing_utils::LogCapture log;

  CreateMasterRoleIfNotExist(categories_);

  const auto stored = roles();
  ASSERT_EQ(stored.size(), 1u);
  const auto& role = stored[0];
  EXPECT_TRUE(role.Master);
  EXPECT_EQ(role.DisplayName, "Admin");
  EXPECT_EQ(role.Description, "Management board");
  EXPECT_EQ(role.Id.size(), 36u);
  EXPECT_THAT(permissionsOf(role.Id), UnorderedElementsAreArray(catalogue()));
  // 21 fixed names plus 2 categories times 4 templates.
  EXPECT_EQ(permissionsOf(role.Id).size(), 29u);

  const auto accounts = users();
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(accounts[0].RoleId, role.Id);
  EXPECT_EQ(accounts[0].Username, "admin");
  EXPECT_EQ(accounts[0].Email, "ops@example.test");
  // A bcrypt hash starts with its version and cost, here 2b and 10. The salt makes every hash
  // different, so the password is checked through ComparePassword and not by comparing text.
  EXPECT_EQ(accounts[0].Password.substr(0, 7), "$2b$10$");
  EXPECT_TRUE(utils::ComparePassword(accounts[0].Password, "s3cret-Pa55"));

  EXPECT_TRUE(log.contains("No users found. Master account was created:"));
  EXPECT_TRUE(log.contains("Username: admin"));
  EXPECT_FALSE(log.contains("s3cret-Pa55"));

  // A second start finds everything in place and changes nothing.
  CreateMasterRoleIfNotExist(categories_);
  EXPECT_EQ(roles().size(), 1u);
  EXPECT_EQ(permissionsOf(role.Id).size(), 29u);
  EXPECT_EQ(users().size(), 1u);
}

TEST_F(MasterRoleTest, AlignedRoleKeepsItsRowsDuplicatesIncluded) {
  auto held = catalogue();
  held.push_back(held[3]);  // a duplicate row stays as it is
  storeRole("master-id", true, held);

  // The result is the id of the existing role, and the row count stays at 30: names are compared
  // by presence, not by how often they occur.
  EXPECT_EQ(HandleMasterRolePermissions(categories_), "master-id");
  EXPECT_THAT(permissionsOf("master-id"), UnorderedElementsAreArray(held));
}

TEST_F(MasterRoleTest, MissingNamesAreGrantedAndOutdatedNamesWithdrawnFromEveryRole) {
  auto held = catalogue();
  // The higher index goes first. Erasing index 1 before it would shift the list, and index 25
  // would then hit lab.reload_group_config.
  held.erase(held.begin() + 25);  // group_tasks.overview.lab.new_task
  held.erase(held.begin() + 1);   // equipment_documentation.edit
  // No category called gone exists, so its names are outdated. They stand at both ends of the list
  // and one occurs twice, so the clean-up must find every row wherever it is.
  held.push_back("group_tasks.overview.gone.view");
  held.insert(held.begin(), "group_tasks.overview.gone.new_task");
  held.push_back("group_tasks.overview.gone.view");
  storeRole("master-id", true, held);
  // This role must lose the outdated name and keep its valid one, but receive none of the names
  // missing from the master role.
  storeRole("other", false, {"group_tasks.overview.gone.view", "admin_area.logs"}, 1);

  HandleMasterRolePermissions(categories_);

  EXPECT_THAT(permissionsOf("master-id"), UnorderedElementsAreArray(catalogue()));
  EXPECT_THAT(permissionsOf("other"), ElementsAre("admin_area.logs"));  // all roles, not only master
}

TEST_F(MasterRoleTest, CategoriesDifferingOnlyInCaseGrantTheirNamesTwiceToANewRole) {
  // Lower-cased, this gives the same four names as Production.
  categories_.AddCategoryGroup("production", "p2", "P", {}, {});
  storeRole("master-id", true, {});
  HandleMasterRolePermissions(categories_);
  const auto names = permissionsOf("master-id");
  // 29 names plus the 4 repeated ones. Names are checked against the rows stored beforehand, here
  // none, and not against those granted in the same run.
  EXPECT_EQ(names.size(), 33u);
  EXPECT_EQ(std::count(names.begin(), names.end(), "group_tasks.overview.production.new_task"), 2);
}

TEST_F(MasterRoleTest, UnreadableRolePermissionsAreNotTakenForNone) {
  storeRole("master-id", true, {"group_tasks.overview.gone.view"});
  // If the failed read passed for an empty list, the role would be granted all 29 names on top of
  // what it holds.
  db_->failNext("SELECT `permission_id` FROM `role_permissions`");
  testing_utils::LogCapture log;

  EXPECT_EQ(HandleMasterRolePermissions(categories_), "master-id");
  EXPECT_EQ(db_->failures(), 1);
  // The outdated name also survives: after a failed read nothing is withdrawn either.
  EXPECT_THAT(permissionsOf("master-id"), ElementsAre("group_tasks.overview.gone.view"));  // nothing granted
  EXPECT_TRUE(log.contains("Lost connection to server during query"));
}

TEST_F(MasterRoleTest, MasterRoleThatCannotBeStoredEndsStartUpButNotARunningServer) {
  // The child runs this test anew (and with it a scratch database of its own) instead of forking a
  // process that shares this one's database connections.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Runs only in the child process, so arming the switch here has no effect on the parent.
  const auto startUp = [this] {
    db_->failAlways("INSERT INTO `roles`");
    CreateMasterRoleIfNotExist(categories_);
  };
  // The exit code is what counts; the empty pattern accepts any error output.
  EXPECT_EXIT(startUp(), ::testing::ExitedWithCode(2), "");

  // Armed again for the parent. The same failure now only gives an empty id and a log line, and
  // the caller keeps running: ending the process is up to CreateMasterRoleIfNotExist.
  db_->failAlways("INSERT INTO `roles`");
  testing_utils::LogCapture log;
  EXPECT_EQ(HandleMasterRolePermissions(categories_), "");
  EXPECT_TRUE(roles().empty());
  EXPECT_TRUE(log.contains("Failed to create master role"));
}

TEST_F(MasterRoleTest, FirstAccountIsCreatedOnlyForAnEmptyUsersTableAndASetPassword) {
  // The role already holds its full catalogue, so nothing but the account step has a reason to
  // log.
  storeRole("master-id", true, catalogue());
  struct Case {
    const char* name;
    bool userExists;
    bool countFails;
    std::string password;
    const char* logged;  // nullptr: nothing logged
  };
  const Case cases[] = {
      {"users exist", true, false, "pw", nullptr},
      {"count fails", false, true, "pw", "no master account was created"},
      {"password unset", false, false, "", "MASTER_ACCOUNT_PASSWORD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one database, so a user left by the previous case would hide the next
    // result.
    ASSERT_TRUE(inner_->exec("DELETE FROM `users`"));
    if (c.userExists) storeUser("someone", "master-id");
    // A failed count must not pass for zero users: the password is set in this case, so an account
    // would be created.
    if (c.countFails) db_->failNext("COUNT(*)");
    config::Cfg.MasterAccountPassword = c.password;
    testing_utils::LogCapture log;

    CreateMasterRoleIfNotExist(categories_);

    EXPECT_EQ(users().size(), c.userExists ? 1u : 0u);
    EXPECT_FALSE(log.contains("Master account was created"));
    if (c.logged) {
      EXPECT_TRUE(log.contains(c.logged)) << log.all();
    } else {
      // Existing users are the normal state at start-up and must not cause any log line.
      EXPECT_TRUE(log.lines().empty()) << log.all();
    }
  }
}

TEST_F(MasterRoleTest, PermissionChecksFollowTheUsersRole) {
  storeRole("role-1", false, {"group_tasks.overview.lab.view", "admin_area.roles.update_role"});
  storeUser("u1", "role-1");

  EXPECT_FALSE(HasPermission("nobody", "admin_area.logs"));  // no user row
  // The category arrives as Lab while the row holds lab, so the match depends on the conversion
  // lower-casing it.
  EXPECT_TRUE(HasXYPermission("u1", "group_tasks.overview.XY.view", "Lab"));
  EXPECT_FALSE(HasXYPermission("u1", "group_tasks.overview.XY.view", "Production"));
  EXPECT_FALSE(HasPermission("u1", "admin_area.logs"));  // no row

  // One held name out of the list is enough, so an empty list grants nothing. In the next check
  // the first name is missing and the second decides.
  EXPECT_FALSE(HasOnePermission("u1", {}));
  EXPECT_TRUE(HasOnePermission("u1", {"admin_area.roles.create_new_role", "admin_area.roles.update_role"}));
  EXPECT_FALSE(HasOnePermission("u1", {"admin_area.roles.create_new_role"}));
  EXPECT_FALSE(HasOnePermission("nobody", {"admin_area.roles.update_role"}));

  // The same check succeeded above. When the user cannot be read the answer is a plain false,
  // which the caller cannot tell from a missing permission.
  db_->failNext("FROM `users`");
  EXPECT_FALSE(HasXYPermission("u1", "group_tasks.overview.XY.view", "Lab"));  // database failure
  EXPECT_EQ(db_->failures(), 1);
}

TEST_F(MasterRoleTest, RoleSortingOrderIsTheMaximumPlusOneOrZeroWithAnError) {
  // Captures the whole test, so the two lines expected at the end belong to the empty table and
  // the failed query; the successful calls must log nothing.
  testing_utils::LogCapture log;
  EXPECT_EQ(GetRoleSortingOrder(), 0);  // no role at all
  storeRole("a", false, {}, 0);
  // A highest order of 0 gives 1, so a stored 0 is told apart from having no roles. Gaps are not
  // filled: 0 and 41 give 42.
  EXPECT_EQ(GetRoleSortingOrder(), 1);
  storeRole("b", false, {}, 41);
  EXPECT_EQ(GetRoleSortingOrder(), 42);

  db_->failNext("MAX(");
  // The roles still exist and the real answer would be 42, so 0 here stands for the error and not
  // for an empty table.
  EXPECT_EQ(GetRoleSortingOrder(), 0);
  ASSERT_EQ(log.lines().size(), 2u);
  EXPECT_THAT(log.lines()[0], HasSubstr("Error getting role sorting order "));
  EXPECT_THAT(log.lines()[1], HasSubstr("Error getting role sorting order Lost connection"));
}

TEST_F(MasterRoleTest, RemovingACategoryDeletesItsFourNamesFromEveryRole) {
  storeRole("r1", false, {"group_tasks.overview.demo.view", "group_tasks.overview.demo.new_task", "admin_area.logs"});
  storeRole("r2", false, {"group_tasks.overview.demo.install_python_packages", "group_tasks.overview.other.view"}, 1);

  // Passed as Demo although the rows hold demo: the names are built with the same lower-casing as
  // when they were granted.
  const auto removed = RemoveDynamicGroupTasksPermissionsByCategory("Demo");

  // All four names come back in template order, including reload_group_config, which no role held.
  // The result lists the category's names, not the deleted rows.
  EXPECT_THAT(removed, ElementsAre("group_tasks.overview.demo.new_task", "group_tasks.overview.demo.reload_group_config",
                                   "group_tasks.overview.demo.install_python_packages",
                                   "group_tasks.overview.demo.view"));
  EXPECT_THAT(permissionsOf("r1"), ElementsAre("admin_area.logs"));
  EXPECT_THAT(permissionsOf("r2"), ElementsAre("group_tasks.overview.other.view"));
}

}  // namespace
}  // namespace systempermissions
