#include "modules/database/database.hpp"

#include <cstdio>
#include <cstdlib>

#include "modules/config/config.hpp"

namespace database {
namespace {

// Stands in for the handle before InitDatabase: every statement fails, nothing crashes.
class NotOpenDatabase final : public Database {
 public:
  std::expected<platform::db::ExecResult, Error> exec(std::string_view, std::span<const Param>) override {
    return std::unexpected(notOpen());
  }
  std::expected<platform::db::ResultSet, Error> query(std::string_view, std::span<const Param>) override {
    return std::unexpected(notOpen());
  }
  void logMissingRow(std::string_view) override {}

 private:
  static Error notOpen() { return Error{platform::db::kErrorNotOpen, "database not open"}; }
};

NotOpenDatabase g_notOpen;
std::unique_ptr<Database> g_db;  // written at start-up (or by tests) before other threads use it

}  // namespace

void MigrateAll(Database& db) {
  // Outcomes are not checked: the statement log reports a failing step in debug mode.
  (void)Migrate<User>(db);
  (void)Migrate<UserSession>(db);
  (void)Migrate<GroupTasks>(db);
  (void)Migrate<GroupTaskSteps>(db);
  (void)Migrate<Scanner>(db);
  (void)Migrate<Role>(db);
  (void)Migrate<RolePermission>(db);
  (void)Migrate<UserApiKey>(db);
  (void)Migrate<EquipmentDocumentation>(db);
  (void)Migrate<Notification>(db);
  (void)Migrate<LogManagerServerConnection>(db);
  MigrateIndexes(db);
}

void MigrateIndexes(Database& db) {
  // Outcomes are not checked, as above: a missing index makes statements slower, never wrong.
  // The list of a category and its paging: equality on the category, then the listing's own order,
  // which ends with the id so that it is total.
  (void)MigrateIndex<GroupTasks>(db, {"category", "started_at", "id"});
  // Interrupted runs are found by status at every start.
  (void)MigrateIndex<GroupTasks>(db, {"status"});
  // One column where the rows are read without an order of their own: rows of one key then come in
  // primary key order, as they did from a scan of the table.
  (void)MigrateIndex<GroupTaskSteps>(db, {"group_tasks_id"});
  (void)MigrateIndex<GroupTaskSteps>(db, {"status"});
  (void)MigrateIndex<User>(db, {"username"});
  (void)MigrateIndex<User>(db, {"email"});
  (void)MigrateIndex<UserSession>(db, {"user_id"});
  (void)MigrateIndex<UserApiKey>(db, {"token"});
  (void)MigrateIndex<UserApiKey>(db, {"user_id"});
  (void)MigrateIndex<RolePermission>(db, {"role_id"});
  (void)MigrateIndex<RolePermission>(db, {"permission_id"});
  (void)MigrateIndex<Notification>(db, {"user_id", "created_at", "id"});
  (void)MigrateIndex<EquipmentDocumentation>(db, {"stock_item_id", "created_at", "id"});
}

void InitDatabase() {
  const auto& c = config::Cfg.MariaDB;
  platform::db::Options options;
  options.host = c.Hostname;
  options.port = c.Port;
  options.user = c.Username;
  options.password = c.Password;
  options.database = c.DatabaseName;
  options.logFailures = config::Cfg.Debug;

  auto db = platform::db::Open(options);
  if (!db) {
    std::fprintf(stderr, "%s\n", db.error().message.c_str());
    std::fflush(stderr);
    std::exit(2);
  }
  g_db = std::move(*db);
  MigrateAll(*g_db);
}

Database& DB() { return g_db ? *g_db : static_cast<Database&>(g_notOpen); }

void SetDB(std::unique_ptr<Database> db) { g_db = std::move(db); }

}  // namespace database
