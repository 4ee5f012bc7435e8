#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "database/fake_database.hpp"
#include "modules/database/database.hpp"
#include "modules/systempermissions/systempermissions.hpp"
#include "utils/log_capture.hpp"

namespace {

using ::testing::ElementsAre;

// The names returned are announced to clients as removed, so a name whose DELETE failed is not among them.
TEST(PermissionRemovalTest, ANameWhoseDeleteFailedIsNotReportedAsRemoved) {
  auto owned = std::make_unique<testing_db::FakeDatabase>();
  testing_db::FakeDatabase& db = *owned;
  database::SetDB(std::move(owned));
  db.failNext = testing_db::Error{2013, "Lost connection to server during query"};
  testing_utils::LogCapture log;

  const auto removed = systempermissions::RemoveDynamicGroupTasksPermissionsByCategory("Demo");

  EXPECT_THAT(removed, ElementsAre("group_tasks.overview.demo.reload_group_config",
                                   "group_tasks.overview.demo.install_python_packages",
                                   "group_tasks.overview.demo.view"));
  EXPECT_EQ(db.statements.size(), 4u);  // the other names are still deleted
  EXPECT_TRUE(log.contains("Failed to remove permission group_tasks.overview.demo.new_task from the roles, err: "
                           "Lost connection to server during query"))
      << log.all();
  database::SetDB(nullptr);
}

}  // namespace
