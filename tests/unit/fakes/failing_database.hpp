#pragma once
// A Database in front of another one that passes every statement on, except those a test has
// switched to fail: the failure switch names a piece of SQL text ("UPDATE `group_task_steps`") and how
// many of the matching statements fail. Thread-safe.
#include <mutex>
#include <optional>
#include <string>

#include "platform/db.hpp"

namespace fakes {

class FailingDatabase final : public platform::db::Database {
 public:
  explicit FailingDatabase(platform::db::Database& inner) : inner_(inner) {}

  // The next `times` statements whose SQL holds `sqlPart` fail with `error` (a lost connection unless
  // given); the ones before and after them run.
  void failNext(std::string sqlPart, int times = 1,
                platform::db::Error error = {2013, "Lost connection to server during query"}) {
    std::lock_guard lock(mutex_);
    sqlPart_ = std::move(sqlPart);
    times_ = times;
    error_ = std::move(error);
  }
  // Every statement whose SQL holds `sqlPart` fails until the switch is changed.
  void failAlways(std::string sqlPart, platform::db::Error error = {2013, "Lost connection to server during query"}) {
    failNext(std::move(sqlPart), -1, std::move(error));
  }
  // How many statements failed on purpose so far.
  int failures() const {
    std::lock_guard lock(mutex_);
    return failures_;
  }

  std::expected<platform::db::ExecResult, platform::db::Error> exec(std::string_view sql,
                                                                    std::span<const platform::db::Param> params) override {
    if (auto e = takeFailure(sql)) return std::unexpected(*e);
    return inner_.exec(sql, params);
  }
  std::expected<platform::db::ResultSet, platform::db::Error> query(std::string_view sql,
                                                                    std::span<const platform::db::Param> params) override {
    if (auto e = takeFailure(sql)) return std::unexpected(*e);
    return inner_.query(sql, params);
  }
  void logMissingRow(std::string_view sql) override { inner_.logMissingRow(sql); }

 private:
  std::optional<platform::db::Error> takeFailure(std::string_view sql) {
    std::lock_guard lock(mutex_);
    if (times_ == 0 || sqlPart_.empty() || sql.find(sqlPart_) == std::string_view::npos) return std::nullopt;
    if (times_ > 0) --times_;
    ++failures_;
    return error_;
  }

  platform::db::Database& inner_;
  mutable std::mutex mutex_;
  std::string sqlPart_;         // guarded by mutex_
  int times_ = 0;               // guarded by mutex_; -1: without end
  platform::db::Error error_;   // guarded by mutex_
  int failures_ = 0;            // guarded by mutex_
};

}  // namespace fakes
