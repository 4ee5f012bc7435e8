// Removing a category's four permissions from every role, against a scratch MariaDB database behind
// a failure switch: the names returned are announced to clients as removed, so a name whose DELETE
// failed must not be among them, and its rows must still be there.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/shared_database.hpp"
#include "modules/database/database.hpp"
#include "modules/systempermissions/systempermissions.hpp"
#include "utils/log_capture.hpp"

namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

TEST(PermissionRemovalTest, ANameWhoseDeleteFailedIsNotReportedAsRemovedAndKeepsItsRows) {
  fakes::SharedScratchDatabase shared;
  OPSDESK_REQUIRE_SCRATCH_DB(shared.scratch);
  shared.install();
  platform::db::Database* inner = &shared.inner();
  fakes::FailingDatabase& db = shared.failing();
  ASSERT_TRUE(database::Migrate<database::RolePermission>(*inner));
  const std::vector<std::string> demo = {
      "group_tasks.overview.demo.new_task", "group_tasks.overview.demo.reload_group_config",
      "group_tasks.overview.demo.install_python_packages", "group_tasks.overview.demo.view"};
  std::vector<database::RolePermission> rows;
  for (const char* role : {"r1", "r2"}) {
    for (const auto& name : demo) rows.push_back({role, name});
  }
  rows.push_back({"r1", "group_tasks.overview.other.view"});
  ASSERT_TRUE(database::InsertMany<database::RolePermission>(*inner, rows));
  // The first DELETE, that of "new_task", fails; the three after it run.
  db.failNext("DELETE FROM `role_permissions`");
  testing_utils::LogCapture log;

  const auto removed = systempermissions::RemoveDynamicGroupTasksPermissionsByCategory("Demo");

  EXPECT_THAT(removed, ElementsAre("group_tasks.overview.demo.reload_group_config",
                                   "group_tasks.overview.demo.install_python_packages",
                                   "group_tasks.overview.demo.view"));
  EXPECT_TRUE(log.contains("Failed to remove permission group_tasks.overview.demo.new_task from the roles, err: "
                           "Lost connection to server during query"))
      << log.all();
  auto left = database::Find<database::RolePermission>(*inner);
  ASSERT_TRUE(left) << left.error().message;
  std::vector<std::string> names;
  for (const auto& row : *left) names.push_back(row.RoleId + " " + row.PermissionId);
  EXPECT_THAT(names, UnorderedElementsAre("r1 group_tasks.overview.demo.new_task",
                                          "r2 group_tasks.overview.demo.new_task",
                                          "r1 group_tasks.overview.other.view"));
}

}  // namespace
