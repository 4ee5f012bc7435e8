#pragma once
// The fakes a group-task Runtime is built from in tests: an outbox that records, a process runner with
// chosen outcomes, a clock that moves when told, step locks (ticker not started), a category cache of
// the test's own, script slots for two scripts at once, live outputs (ticker not started) and task
// counts (nothing loaded: each category is counted on first use).
// runtime(db) binds them to a database.
#include "fakes/fake_clock.hpp"
#include "fakes/fake_outbox.hpp"
#include "fakes/fake_process_runner.hpp"
#include "modules/cache/categorygroup.hpp"
#include "modules/database/database.hpp"
#include "modules/grouptasks/lifecycle.hpp"
#include "modules/utils/utils.hpp"

#include <gtest/gtest.h>

#include <string>
#include "modules/grouptasks/live.hpp"
#include "modules/grouptasks/locks.hpp"
#include "modules/grouptasks/runtime.hpp"
#include "modules/grouptasks/slots.hpp"

namespace fakes {

struct GroupTasksFakes {
  FakeOutbox outbox;
  FakeProcessRunner processes;
  FakeClock clock;
  grouptasks::StepLocks locks{clock, outbox};
  cache::CategoryGroups categories;
  grouptasks::ScriptSlots scripts{kScripts};
  grouptasks::LiveOutputs live{clock, outbox};  // ticker not started: tests run its passes
  grouptasks::TaskCounts taskCounts;

  static constexpr unsigned kScripts = 2;

  grouptasks::Runtime runtime(platform::db::Database& db) {
    return grouptasks::Runtime{db, outbox, processes, clock, locks, categories, scripts, live, taskCounts};
  }
};

// Stores a running group task of group g1 in category Demo at step 1 and returns its id.
inline std::string StoreRunningTask(platform::db::Database& db) {
  database::GroupTasks task;
  task.Id = utils::NewUuid();
  task.Category = "Demo";
  task.GroupId = "g1";
  task.CurrentTasksStep = 1;
  task.Status = grouptasks::GroupTasksStatusRunning;
  task.GlobalInputs = "null";
  EXPECT_TRUE(database::Insert(db, task));
  return task.Id;
}

// The arguments that run step 1 of such a task for user u1.
inline grouptasks::RunGroupTaskArgs RunArgsFor(const std::string& groupTaskId) {
  grouptasks::RunGroupTaskArgs args;
  args.CreatorUserId = "u1";
  args.GroupTaskId = groupTaskId;
  args.Category = "Demo";
  args.GroupId = "g1";
  args.Step = 1;
  return args;
}

// The stored task, and its (first) stored step; a test failure when there is none.
inline database::GroupTasks StoredTask(platform::db::Database& db, const std::string& groupTaskId) {
  auto row = database::First<database::GroupTasks>(db, "`id` = ?", {groupTaskId});
  EXPECT_TRUE(row) << row.error().message;
  return row ? *row : database::GroupTasks{};
}
inline database::GroupTaskSteps StoredStep(platform::db::Database& db, const std::string& groupTaskId) {
  auto row = database::First<database::GroupTaskSteps>(db, "`group_tasks_id` = ?", {groupTaskId});
  EXPECT_TRUE(row) << row.error().message;
  return row ? *row : database::GroupTaskSteps{};
}

}  // namespace fakes
