#pragma once
// A Database that records every statement and answers queries from a script, for tests of code that
// issues statements. Thread-compatible only (one test thread).
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/db.hpp"

namespace testing_db {

using platform::db::Error;
using platform::db::ExecResult;
using platform::db::Param;
using platform::db::ResultSet;

class FakeDatabase : public platform::db::Database {
 public:
  struct Statement {
    std::string sql;
    std::vector<Param> params;
  };

  std::vector<Statement> statements;        // every exec and query, in order
  std::vector<std::string> missingRows;     // SQL passed to logMissingRow
  std::deque<ResultSet> results;            // answers to the next queries; none left = no rows
  std::optional<Error> failNext;            // the next statement fails with this error
  std::uint64_t affectedRows = 1;

  std::expected<ExecResult, Error> exec(std::string_view sql, std::span<const Param> params) override {
    statements.push_back({std::string(sql), {params.begin(), params.end()}});
    if (auto e = takeFailure()) return std::unexpected(*e);
    return ExecResult{affectedRows};
  }

  std::expected<ResultSet, Error> query(std::string_view sql, std::span<const Param> params) override {
    statements.push_back({std::string(sql), {params.begin(), params.end()}});
    if (auto e = takeFailure()) return std::unexpected(*e);
    if (results.empty()) return ResultSet{};
    ResultSet r = std::move(results.front());
    results.pop_front();
    return r;
  }

  void logMissingRow(std::string_view sql) override { missingRows.emplace_back(sql); }

  // Queues a result of one row per entry, each cell given as text or nullopt (NULL).
  void addRows(std::vector<std::vector<std::optional<std::string>>> rows) {
    ResultSet r;
    r.rows = std::move(rows);
    results.push_back(std::move(r));
  }

 private:
  std::optional<Error> takeFailure() {
    std::optional<Error> e = std::move(failNext);
    failNext.reset();
    return e;
  }
};

}  // namespace testing_db
