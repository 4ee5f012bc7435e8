#pragma once
// The number of stored group tasks of each category, so that a task start and a page of the task list
// do not count a large category's rows: the category column is indexed by a prefix only, so a count
// reads every row of the category, and rows are never deleted. A category with fewer than `keepFrom`
// tasks is counted by the database at every use (a bounded, indexed read, which also sees rows written
// by others); from then on its count is kept in memory, and each task the server stores is added by
// the code that stored it. main owns the one TaskCounts and loads it at start; tests build their own.
// Thread-safe.
//
// Counts answer as `category` = ? does in the database, whose collation may match regardless of case,
// trailing spaces and accents: a count is kept under the exact text it was asked for, and a task stored
// under a text that may match a kept one differently makes that one be counted again on its next use.
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/result.hpp"
#include "platform/db.hpp"

namespace grouptasks {

class TaskCounts {
 public:
  // Categories with at least this many tasks have their count kept: counting fewer through the index
  // costs well under a millisecond.
  static constexpr std::int64_t kKeepFrom = 1000;

  explicit TaskCounts(std::int64_t keepFrom = kKeepFrom) : keepFrom_(keepFrom) {}
  TaskCounts(const TaskCounts&) = delete;
  TaskCounts& operator=(const TaskCounts&) = delete;

  // Counts the tasks of each of `categories` (at start, before tasks are stored: the categories of the
  // loaded groups), one statement per hundred of them, and keeps the large counts. On a failure nothing
  // is kept; those categories, like any other, are counted on their first use.
  base::Result<> load(platform::db::Database& db, const std::vector<std::string>& categories);

  // The stored tasks whose category matches `category`: the kept count, else one count statement whose
  // answer is kept when it reaches keepFrom and no task was stored meanwhile. The database's error when
  // it cannot be read.
  base::Result<std::int64_t> count(platform::db::Database& db, const std::string& category);

  // A task of `category` has been stored.
  void added(const std::string& category);

  // A task of `category` may or may not have been stored (its write failed without saying which): the
  // category is counted again on its next use.
  void unsure(const std::string& category);

 private:
  // Drops every kept count other than `category`'s own that the database may match with it.
  void forgetMatches(const std::string& category);  // mu_ held

  const std::int64_t keepFrom_;
  std::mutex mu_;
  std::unordered_map<std::string, std::int64_t> counts_;  // guarded by mu_
  std::uint64_t changes_ = 0;                             // guarded by mu_; grows with every added/unsure
};

}  // namespace grouptasks
