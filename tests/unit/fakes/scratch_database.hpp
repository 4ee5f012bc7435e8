#pragma once
// A fresh MariaDB database for one test, dropped afterwards. It exists when OPSDESK_TEST_DB_HOST,
// _PORT, _USER and _PASSWORD are set (scripts/test.sh sets them); the database's name starts with
// OPSDESK_TEST_DB_PREFIX (default "opsdesk_unit_"). Tests skip themselves when it is not available.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include "platform/db.hpp"

namespace fakes {

class ScratchDatabase {
 public:
  // Creates the database; check ready() (and why()) before use.
  ScratchDatabase() {
    const char* host = std::getenv("OPSDESK_TEST_DB_HOST");
    const char* port = std::getenv("OPSDESK_TEST_DB_PORT");
    const char* user = std::getenv("OPSDESK_TEST_DB_USER");
    const char* password = std::getenv("OPSDESK_TEST_DB_PASSWORD");
    if (!host || !port || !user || !password) {
      why_ = "OPSDESK_TEST_DB_* not set";
      return;
    }
    platform::db::Options options;
    options.host = host;
    options.port = port;
    options.user = user;
    options.password = password;
    auto admin = platform::db::Open(options);
    if (!admin) {
      why_ = admin.error().message;
      failed_ = true;
      return;
    }
    admin_ = std::move(*admin);
    // The process id alone can repeat: a killed test process leaves its database behind, and a later
    // run on the same server may get the same id. A random part per process keeps names apart.
    static const std::string run = [] {
      char hex[9];
      std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(std::random_device{}()));
      return std::to_string(::getpid()) + "_" + hex;
    }();
    static std::atomic<int> counter{0};
    const char* prefix = std::getenv("OPSDESK_TEST_DB_PREFIX");
    name_ = std::string(prefix ? prefix : "opsdesk_unit_") + "scratch_" + run + "_" + std::to_string(counter++);
    if (auto created = admin_->exec("CREATE DATABASE `" + name_ + "` CHARACTER SET utf8mb4"); !created) {
      why_ = created.error().message;
      failed_ = true;
      return;
    }
    options.database = name_;
    auto db = platform::db::Open(options);
    if (!db) {
      why_ = db.error().message;
      failed_ = true;
      return;
    }
    db_ = std::move(*db);
  }

  ~ScratchDatabase() {
    db_.reset();
    if (admin_ && !name_.empty()) (void)admin_->exec("DROP DATABASE IF EXISTS `" + name_ + "`");
  }

  ScratchDatabase(const ScratchDatabase&) = delete;
  ScratchDatabase& operator=(const ScratchDatabase&) = delete;

  bool ready() const { return db_ != nullptr; }
  // True when the server was configured but the database could not be made: the test must fail, not
  // skip.
  bool failed() const { return failed_; }
  const std::string& why() const { return why_; }

  platform::db::Database& db() { return *db_; }
  // Hands the connection pool over (for database::SetDB); db() is invalid afterwards.
  std::unique_ptr<platform::db::Database> release() { return std::move(db_); }

 private:
  std::unique_ptr<platform::db::Database> admin_;
  std::unique_ptr<platform::db::Database> db_;
  std::string name_;
  std::string why_;
  bool failed_ = false;
};

}  // namespace fakes

// In SetUp: skips the test without a configured server and fails it when the server cannot be used.
#define OPSDESK_REQUIRE_SCRATCH_DB(scratch)                     \
  do {                                                          \
    if ((scratch).failed()) FAIL() << (scratch).why();          \
    if (!(scratch).ready()) GTEST_SKIP() << (scratch).why();    \
  } while (0)
