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
