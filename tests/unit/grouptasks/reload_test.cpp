// Bringing the category cache in line with a temporary groups folder while the server runs: the reload
// of one category (message 8, or the removal of the category's permissions) and the availability
// check, against a scratch MariaDB database for the roles and a fake outbox.
#include "modules/grouptasks/reload.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/protocol.hpp"
#include "fakes/grouptasks_fakes.hpp"
#include "fakes/scratch_database.hpp"
#include "modules/cache/categorygroup.hpp"
#include "modules/config/config.hpp"
#include "modules/database/database.hpp"
#include "modules/systempermissions/systempermissions.hpp"
#include "utils/log_capture.hpp"

namespace grouptasks {
namespace {

namespace fs = std::filesystem;

class ReloadTest : public ::testing::Test {
 protected:
  // The order matters: the shared handle is installed before the tables are created and before the
  // runtime is built from it. root_ is set only after these steps, so an empty root_ tells
  // TearDown that setup ended early.
  void SetUp() override {
    OPSDESK_REQUIRE_SCRATCH_DB(scratch_);
    database::SetDB(scratch_.release());
    ASSERT_TRUE(database::Migrate<database::Role>(database::DB()));
    ASSERT_TRUE(database::Migrate<database::RolePermission>(database::DB()));
    rt_.emplace(gt_.runtime(database::DB()));

    // The process id and test name keep runs side by side out of each other's folders; leftovers
    // under the same name are removed before use.
    root_ = fs::temp_directory_path() / ("opsdesk_reload_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "groups");
    // The configuration is global to the process, so a full copy is kept for TearDown to put back.
    saved_ = config::Cfg;
    config::Cfg.FolderPaths.GroupTasksGroups = (root_ / "groups").string() + "/";
    config::Cfg.LogManagerServerUrl.clear();
  }
  void TearDown() override {
    // If setup stopped before the copy was taken, saved_ is still a default object and must not
    // overwrite the real configuration.
    if (!root_.empty()) {
      config::Cfg = saved_;
      fs::remove_all(root_);
    }
    database::SetDB(nullptr);
  }
  // Each folder gets one task, and its name doubles as the group's "name" value. The arguments are
  // not escaped for JSON.
  void group(const std::string& folder, const std::string& category) {
    fs::create_directories(root_ / "groups" / folder);
    std::ofstream(root_ / "groups" / folder / "index.json")
        << R"({"category":")" + category + R"(","name":")" + folder + R"(","tasks":[{"name":"t","scriptPath":"a.py"}]})";
  }
  // "Category:id,id;Category:id" of the whole cache, in cache order.
  std::string layout() const {
    std::string out;
    for (const auto& entry : gt_.categories.GetCategoryGroups()) {
      if (!out.empty()) out += ";";
      out += entry.Category + ":";
      for (std::size_t i = 0; i < entry.Groups.size(); ++i) out += (i ? "," : "") + entry.Groups[i].Id;
    }
    return out;
  }
  static std::vector<std::string> permissionsOf(const std::string& roleId) {
    auto rows = database::Find<database::RolePermission>(database::DB(), "`role_id` = ?", {roleId});
    // A failed query fails the test here, because the empty list returned afterwards could
    // otherwise pass for a role without permissions.
    EXPECT_TRUE(rows) << rows.error().message;
    std::vector<std::string> names;
    if (rows)
      for (const auto& r : *rows) names.push_back(r.PermissionId);
    // The query sets no order, so the names are sorted to make comparisons of whole lists stable.
    std::sort(names.begin(), names.end());
    return names;
  }
  static bool holds(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  }

  fakes::ScratchDatabase scratch_;
  fakes::GroupTasksFakes gt_;
  // Optional because it can be built only in SetUp, once the database handle exists.
  std::optional<Runtime> rt_;
  fs::path root_;
  config::Config saved_;
};

TEST_F(ReloadTest, ReloadReplacesTheCategorysGroupsWithTheFoldersAndSendsThem) {
  group("b", "Demo");
  group("a", "Demo");
  group("c", "Other");
  // Neither cached id has a folder. "stale" must go because Demo is reloaded; "kept" must stay,
  // and folder c must stay unread into the cache, because Other is not.
  gt_.categories.AddCategoryGroup("Demo", "stale", "Stale", {}, {});
  gt_.categories.AddCategoryGroup("Other", "kept", "Kept", {}, {});

  ReloadCategoryGroups(*rt_, "Demo");

  // Demo was first in the cache and is now last: its old entry is dropped and the groups are added
  // anew at the end.
  EXPECT_EQ(layout(), "Other:kept;Demo:a,b");  // other categories untouched, folders in name order
  const auto sent = gt_.outbox.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/group-tasks/Demo");
  EXPECT_EQ(sent[0].cmd, utils::SentCmdGroupTasksReloaded);
  EXPECT_EQ(sent[0].body["Category"], "Demo");
  ASSERT_EQ(sent[0].body["CategoryGroups"].size(), 2u);
  EXPECT_EQ(sent[0].body["CategoryGroups"][0]["id"], "a");
  EXPECT_EQ(sent[0].body["CategoryGroups"][1]["id"], "b");
}

TEST_F(ReloadTest, ACategoryWithoutFoldersLosesItsPermissionsInEveryRole) {
  group("c", "Other");
  gt_.categories.AddCategoryGroup("Demo", "gone", "Gone", {}, {});
  // Permission names carry the category in lower case. r2 holds one name of each category, so the
  // deletion has to pick by category and not by role.
  database::RolePermission rows[] = {{"r1", "group_tasks.overview.demo.view"},
                                     {"r2", "group_tasks.overview.demo.new_task"},
                                     {"r2", "group_tasks.overview.other.view"}};
  for (auto& row : rows) ASSERT_TRUE(database::Insert(database::DB(), row));

  ReloadCategoryGroups(*rt_, "Demo");

  EXPECT_EQ(layout(), "");  // Other is not loaded by a reload of Demo
  EXPECT_EQ(permissionsOf("r1"), std::vector<std::string>{});
  EXPECT_EQ(permissionsOf("r2"), std::vector<std::string>{"group_tasks.overview.other.view"});
  const auto sent = gt_.outbox.sent();
  ASSERT_EQ(sent.size(), 1u);
  // Four names are sent although only two of them had rows: the list covers the category's
  // permissions, not the rows that were deleted.
  EXPECT_EQ(sent[0].body.dump(),
            R"({"RemovedCategory":"Demo","RemovedPermissions":["group_tasks.overview.demo.new_task",)"
            R"("group_tasks.overview.demo.reload_group_config","group_tasks.overview.demo.install_python_packages",)"
            R"("group_tasks.overview.demo.view"]})");
}

TEST_F(ReloadTest, FailuresToReadChangeNothingOrStopTheReloadWithoutAMessage) {
  testing_utils::LogCapture log;
  gt_.categories.AddCategoryGroup("Demo", "stale", "Stale", {}, {});
  config::Cfg.FolderPaths.GroupTasksGroups = (root_ / "missing").string() + "/";
  ReloadCategoryGroups(*rt_, "Demo");
  EXPECT_EQ(layout(), "Demo:stale");  // an unlistable groups folder changes nothing
  EXPECT_TRUE(log.contains("Failed to reload group tasks of category Demo")) << log.all();

  config::Cfg.FolderPaths.GroupTasksGroups = (root_ / "groups").string() + "/";
  group("a", "Demo");
  fs::create_directories(root_ / "groups/b/index.json");  // a folder where the file should be
  group("c", "Demo");
  // The old groups are removed before the folders are read, so "stale" is gone even though the
  // reload stops at b, and c is never added.
  ReloadCategoryGroups(*rt_, "Demo");
  EXPECT_EQ(layout(), "Demo:a");  // stops at b; what was re-added so far stays
  // This covers both reloads above: neither an unlistable folder nor a half-finished reload is
  // announced.
  EXPECT_TRUE(gt_.outbox.sent().empty());
  EXPECT_TRUE(log.contains("Failed to read file content")) << log.all();
}

TEST_F(ReloadTest, AvailabilityCheckDropsCategoriesWithoutAFolderLoadsNewOnesAndAlignsTheMasterRole) {
  gt_.categories.AddCategoryGroup("Gone", "g", "G", {}, {});
  gt_.categories.AddCategoryGroup("Kept", "k", "K", {}, {});
  // The master role gets its permissions from the categories cached at this moment, so both must
  // be added first. The check on "gone" below proves the row existed, which gives its later
  // absence a meaning.
  const std::string masterId = systempermissions::HandleMasterRolePermissions(gt_.categories);
  ASSERT_FALSE(masterId.empty());
  ASSERT_TRUE(holds(permissionsOf(masterId), "group_tasks.overview.gone.view"));

  group("Kept", "Kept");    // a folder named after the category keeps it (and is not read again)
  group("new1", "Fresh");   // a folder whose name is no category is loaded
  std::ofstream(root_ / "groups/requirements.txt") << "";

  ASSERT_TRUE(CheckWhichCategoriesAreAvailable(*rt_));

  // "Kept:k" and not "Kept:Kept" shows that the folder was matched by name alone. new1 matches no
  // category, so its index.json was read and supplied "Fresh".
  EXPECT_EQ(layout(), "Kept:k;Fresh:new1");
  const auto names = permissionsOf(masterId);
  EXPECT_TRUE(holds(names, "group_tasks.overview.fresh.view"));
  EXPECT_TRUE(holds(names, "group_tasks.overview.kept.view"));
  EXPECT_FALSE(holds(names, "group_tasks.overview.gone.view"));
  EXPECT_TRUE(gt_.outbox.sent().empty());  // the check itself sends nothing

  testing_utils::LogCapture log;
  // zz is no category name, so the check has to read it and fails. Unlike a reload, which returns
  // nothing and only logs, the check also hands the error to its caller, with the path in the
  // message.
  fs::create_directories(root_ / "groups/zz/index.json");
  auto failed = CheckWhichCategoriesAreAvailable(*rt_);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message.find("zz/index.json"), std::string::npos) << failed.error().message;
  EXPECT_TRUE(log.contains("Failed to read file content")) << log.all();
}

}  // namespace
}  // namespace grouptasks
