#pragma once
// A fresh, migrated MariaDB database for one test, dropped when it ends. Available when
// OPSDESK_TEST_DB_HOST, _PORT, _USER and _PASSWORD are set (scripts/test.sh sets them); a test skips
// itself otherwise: `if (!scratch.open()) GTEST_SKIP() << scratch.why();`.
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "modules/database/database.hpp"

namespace testing_db {

class ScratchDatabase {
 public:
  ScratchDatabase() = default;
  ScratchDatabase(const ScratchDatabase&) = delete;
  ScratchDatabase& operator=(const ScratchDatabase&) = delete;
  ~ScratchDatabase() {
    db_.reset();
    if (admin_) (void)admin_->exec("DROP DATABASE IF EXISTS `" + name_ + "`");  // best effort
  }

  // Creates and migrates the database; false (see why()) when no server is configured or reachable.
  bool open() {
    const char* host = std::getenv("OPSDESK_TEST_DB_HOST");
    const char* port = std::getenv("OPSDESK_TEST_DB_PORT");
    const char* user = std::getenv("OPSDESK_TEST_DB_USER");
    const char* password = std::getenv("OPSDESK_TEST_DB_PASSWORD");
    if (!host || !port || !user || !password) {
      why_ = "OPSDESK_TEST_DB_* not set";
      return false;
    }
    platform::db::Options options;
    options.host = host;
    options.port = port;
    options.user = user;
    options.password = password;
    auto admin = platform::db::Open(options);
    if (!admin) {
      why_ = admin.error().message;
      return false;
    }
    admin_ = std::move(*admin);
    static std::atomic<int> counter{0};
    const char* prefix = std::getenv("OPSDESK_TEST_DB_PREFIX");
    name_ = std::string(prefix ? prefix : "opsdesk_unit_") + "scratch_" + std::to_string(::getpid()) + "_" +
            std::to_string(counter++);
    if (auto created = admin_->exec("CREATE DATABASE `" + name_ + "` CHARACTER SET utf8mb4"); !created) {
      why_ = created.error().message;
      return false;
    }
    options.database = name_;
    auto db = platform::db::Open(options);
    if (!db) {
      why_ = db.error().message;
      return false;
    }
    db_ = std::move(*db);
    database::MigrateAll(*db_);
    return true;
  }

  database::Database& db() { return *db_; }

  // A handle that forwards to this database without owning it, for code that works on the shared
  // handle: `database::SetDB(scratch.borrow())`, and `database::SetDB(nullptr)` before the test ends.
  std::unique_ptr<database::Database> borrow() { return std::make_unique<Borrowed>(*db_); }
  const std::string& why() const { return why_; }

 private:
  class Borrowed final : public database::Database {
   public:
    explicit Borrowed(database::Database& db) : db_(db) {}
    std::expected<platform::db::ExecResult, platform::db::Error> exec(
        std::string_view sql, std::span<const platform::db::Param> params) override {
      return db_.exec(sql, params);
    }
    std::expected<platform::db::ResultSet, platform::db::Error> query(
        std::string_view sql, std::span<const platform::db::Param> params) override {
      return db_.query(sql, params);
    }
    void logMissingRow(std::string_view sql) override { db_.logMissingRow(sql); }

   private:
    database::Database& db_;
  };

  std::unique_ptr<platform::db::Database> admin_;
  std::unique_ptr<platform::db::Database> db_;
  std::string name_;
  std::string why_;
};

}  // namespace testing_db
