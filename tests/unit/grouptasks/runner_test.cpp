// The step runner's state machine against a scratch MariaDB database, with a fake process runner in
// place of python3 and a fake outbox: which steps run with which arguments, the statuses stored for
// the task and its steps, the messages sent and their order, and the files a script leaves behind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include "base/protocol.hpp"
#include "fakes/failing_database.hpp"
#include "fakes/grouptasks_fakes.hpp"
#include "fakes/scratch_database.hpp"
#include "modules/cache/categorygroup.hpp"
#include "modules/config/config.hpp"
#include "modules/database/database.hpp"
#include "modules/grouptasks/lifecycle.hpp"
#include "modules/grouptasks/retry.hpp"
#include "modules/grouptasks/runguard.hpp"
#include "modules/utils/utils.hpp"
#include "utils/log_capture.hpp"

namespace grouptasks {
namespace {

namespace fs = std::filesystem;
using fakes::FakeProcessRunner;
using Outcome = FakeProcessRunner::Outcome;
using Call = FakeProcessRunner::Call;

// Short names that let a whole expected message sequence be written on one line in the tests
// below.
constexpr int kNew = utils::SentCmdNewGroupTaskStep;       // 4
constexpr int kStep = utils::SentCmdUpdateGroupTaskStep;   // 5
constexpr int kTask = utils::SentCmdUpdateGroupTask;       // 6
constexpr int kOut = utils::SentCmdGroupTaskStepOutput;    // 47

// Builds a one-script step definition. An onFinish of "pause" halts the task after this step, and
// parameters adds one text parameter, which makes a run without inputs stop and ask for them.
structs::Task script(const std::string& path, const std::string& onFinish = "", bool parameters = false) {
  structs::Task task;
  task.Name = path;
  task.ScriptPath = path;
  task.OnFinish = onFinish;
  if (parameters) task.Parameters.push_back(structs::TaskParameter{"name", "text", "Name", false, nullptr});
  return task;
}

class StepRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OPSDESK_REQUIRE_SCRATCH_DB(scratch_);
    ASSERT_TRUE(database::Migrate<database::GroupTasks>(scratch_.db()));
    ASSERT_TRUE(database::Migrate<database::GroupTaskSteps>(scratch_.db()));
    // rt_ is built on db_, the wrapper that can refuse chosen statements. The tests store and read
    // back through scratch_ directly, so their own queries are not counted as failures or refused.
    db_.emplace(scratch_.db());
    rt_.emplace(gt_.runtime(*db_));

    root_ = fs::temp_directory_path() / ("opsdesk_runner_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    for (const char* folder : {"groups/g1", "running", "public"}) fs::create_directories(root_ / folder);
    // There is no b.py on disk although several tests name it as step 2; the fake process runner
    // starts no interpreter, so the file is not needed. index.json is there to show that it is not
    // copied for the script.
    std::ofstream(root_ / "groups/g1/a.py") << "print('a')";
    std::ofstream(root_ / "groups/g1/index.json") << "{}";
    saved_ = config::Cfg;
    config::Cfg.FolderPaths.GroupTasksGroups = (root_ / "groups").string() + "/";
    config::Cfg.FolderPaths.GroupTasksRunningTasks = (root_ / "running").string() + "/";
    config::Cfg.FolderPaths.PublicStatic = (root_ / "public").string() + "/";
    config::Cfg.LogManagerServerUrl.clear();
  }
  // An empty root_ means SetUp ended before it reached the folders and the settings, so there is
  // nothing to restore.
  void TearDown() override {
    if (!root_.empty()) {
      config::Cfg = saved_;
      fs::remove_all(root_);
    }
  }

  // Loads group g1 of category Demo with `tasks` and stores a running group task of it at step 1.
  std::string storeTask(std::vector<structs::Task> tasks) {
    gt_.categories.AddCategoryGroup("Demo", "g1", "Group one", {}, structs::List<structs::Task>(std::move(tasks)));
    return storeAnotherTask();
  }
  // Stores one more running group task of the loaded group g1.
  std::string storeAnotherTask() { return fakes::StoreRunningTask(scratch_.db()); }
  RunGroupTaskArgs argsFor(const std::string& id) { return fakes::RunArgsFor(id); }
  database::GroupTasks task(const std::string& id) { return fakes::StoredTask(scratch_.db(), id); }
  // Returns the rows in step order, which the query itself does not ask for. A failed query marks
  // the test as failed and gives an empty list, so callers check for rows before they index.
  std::vector<database::GroupTaskSteps> steps(const std::string& id) {
    auto rows = database::Find<database::GroupTaskSteps>(scratch_.db(), "`group_tasks_id` = ?", {id});
    EXPECT_TRUE(rows) << rows.error().message;
    std::vector<database::GroupTaskSteps> out = rows ? *rows : std::vector<database::GroupTaskSteps>{};
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Step < b.Step; });
    return out;
  }
  // Widened to int, so that a mismatch is printed as numbers and the lists compare directly with
  // the status constants.
  static std::vector<int> statuses(const std::vector<database::GroupTaskSteps>& rows) {
    std::vector<int> out;
    for (const auto& r : rows) out.push_back(r.Status);
    return out;
  }

  fakes::ScratchDatabase scratch_;
  std::optional<fakes::FailingDatabase> db_;
  fakes::GroupTasksFakes gt_;
  std::optional<Runtime> rt_;
  fs::path root_;
  config::Config saved_;
};

TEST_F(StepRunnerTest, OutcomesOfAStepDecideWhatIsStoredSentAndRunNext) {
  struct Case {
    const char* name;
    std::vector<structs::Task> tasks;
    Outcome outcome;  // of every process call
    int taskStatus;
    std::vector<int> stepStatuses;
    // Process calls made by this case alone. With 0 the run stopped before it needed a running
    // folder, so none may exist afterwards.
    std::size_t calls;
    std::vector<int> cmds;
    std::string firstLog;
  };
  const Outcome killed{"half", -1, true};
  // Exit status 0 does not count as success when the error is set: the step fails, its Log stays
  // empty without an exit-code line, and no output message is sent.
  const Outcome notStarted{"", 0, false, base::Error{base::ErrorKind::OutsideService, "exec: \"python3\": gone"}};
  // A finished step sends five messages: new step, task, output, step, task; two steps therefore
  // send ten. The exit-code line is added after a line break whatever the output ends in, so
  // "boom\n" leaves a blank line before "Exit code: 3" while "half" does not.
  const Case cases[] = {
      {"both steps finish", {script("a.py"), script("b.py")}, Outcome{"ok\n"}, GroupTasksStatusFinished,
       {GroupTasksStatusFinished, GroupTasksStatusFinished}, 2,
       {kNew, kTask, kOut, kStep, kTask, kNew, kTask, kOut, kStep, kTask}, "ok\n"},
      {"a failing step ends the task", {script("a.py"), script("b.py")}, Outcome{"boom\n", 3},
       GroupTasksStatusFailed, {GroupTasksStatusFailed}, 1, {kNew, kTask, kOut, kStep, kTask},
       "boom\n\nExit code: 3"},
      {"a killed step fails", {script("a.py")}, killed, GroupTasksStatusFailed, {GroupTasksStatusFailed}, 1,
       {kNew, kTask, kOut, kStep, kTask}, "half\nExit code: -1"},
      {"a script that cannot start fails", {script("a.py")}, notStarted, GroupTasksStatusFailed,
       {GroupTasksStatusFailed}, 1, {kNew, kTask, kStep, kTask}, ""},
      {"parameters without inputs wait", {script("a.py", "", true)}, Outcome{}, GroupTasksStatusInputRequired,
       {GroupTasksStatusInputRequired}, 0, {kNew, kTask, kTask, kStep}, ""},
      {"pause stops after the step", {script("a.py", "pause"), script("b.py")}, Outcome{"p"}, GroupTasksStatusPaused,
       {GroupTasksStatusPaused}, 1, {kNew, kTask, kOut, kStep, kStep, kTask}, "p"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gt_.categories.RemoveCategory("Demo");  // storeTask loads Demo anew for every case
    gt_.outbox.clear();
    // The fake keeps its calls for the whole test, so each case compares the growth and not the
    // total.
    const std::size_t callsBefore = gt_.processes.calls().size();
    gt_.processes.respondWith([&](const Call&) { return c.outcome; });
    const std::string id = storeTask(c.tasks);

    RunGroupTask(*rt_, argsFor(id));

    EXPECT_EQ(task(id).Status, c.taskStatus);
    const auto rows = steps(id);
    EXPECT_EQ(statuses(rows), std::vector<int>(c.stepStatuses.begin(), c.stepStatuses.end()));
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows[0].Log, c.firstLog);
    EXPECT_EQ(gt_.processes.calls().size() - callsBefore, c.calls);
    EXPECT_EQ(gt_.outbox.cmds(), c.cmds);
    // A finished task leaves no running folder; any other outcome keeps it for a later step run.
    EXPECT_EQ(fs::exists(root_ / "running" / id), c.taskStatus != GroupTasksStatusFinished && c.calls > 0);

    // Every message goes to the category's topic; the last one of each kind shows what is stored.
    const auto sent = gt_.outbox.sent();
    for (const auto& s : sent) EXPECT_EQ(s.target, "/group-tasks/Demo");
    // Searches from the back, because earlier messages of the same kind show states that have
    // since been replaced.
    for (auto it = sent.rbegin(); it != sent.rend(); ++it) {
      if (it->cmd != kTask) continue;
      EXPECT_EQ(it->body["Status"], c.taskStatus);
      break;
    }
    for (auto it = sent.rbegin(); it != sent.rend(); ++it) {
      if (it->cmd != kStep) continue;
      EXPECT_EQ(it->body["Status"], rows.back().Status);
      EXPECT_EQ(it->body["Id"], rows.back().Id);
      break;
    }
    // The live output of each step, joined, is what its row stores, the exit-code line included.
    for (const auto& row : rows) {
      std::string joined;
      for (const auto& s : sent) {
        // The command is tested first because other kinds of message need not have a StepId, and
        // the const operator[] of nlohmann::json must not be used with a missing key.
        if (s.cmd != kOut || s.body["StepId"] != row.Id) continue;
        EXPECT_EQ(s.body["GroupTaskId"], id);
        EXPECT_EQ(s.body["Step"], row.Step);
        joined += s.body["Output"].get<std::string>();
      }
      EXPECT_EQ(joined, row.Log);
    }
  }
}

TEST_F(StepRunnerTest, ScriptRunsInTheRunningFolderWithTheGroupsScriptsAndItsFilesArePublished) {
  const std::string id = storeTask({script("a.py", "pause")});  // paused: the running folder stays
  const fs::path running = root_ / "running" / id;
  // Filled inside the fake script, before it writes files of its own, so it holds just what the
  // run had prepared.
  std::set<std::string> seenAtStart;
  gt_.processes.respondWith([&](const Call&) {
    Outcome outcome{"made files"};
    // Leaves three kinds of file: a result at the top, a result in a subfolder and a Python file,
    // which must not be published.
    outcome.effect = [&](const Call& call) {
      for (const auto& e : fs::directory_iterator(call.workingFolder)) seenAtStart.insert(e.path().filename());
      std::ofstream(fs::path(call.workingFolder) / "report.txt") << "r";
      fs::create_directories(fs::path(call.workingFolder) / "sub");
      std::ofstream(fs::path(call.workingFolder) / "sub/data.csv") << "1,2";
      std::ofstream(fs::path(call.workingFolder) / "helper.py") << "# a script is not a result";
    };
    return outcome;
  });

  RunGroupTask(*rt_, argsFor(id));

  const auto calls = gt_.processes.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].program, "python3");
  EXPECT_EQ(calls[0].args, std::vector<std::string>{"a.py"});
  EXPECT_EQ(calls[0].niceness, 10);  // below the server's own work
  EXPECT_EQ(calls[0].workingFolder, running.string() + "/");
  EXPECT_EQ(seenAtStart, std::set<std::string>{"a.py"});  // the .py files of the group, not index.json

  const auto rows = steps(id);
  ASSERT_EQ(rows.size(), 1u);
  // The column holds a JSON array as text. Two entries and not three: helper.py is left out.
  // report.txt comes before sub/data.csv, the order of their paths, and the original name drops
  // the folder.
  auto files = nlohmann::json::parse(rows[0].Files);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0]["OriginalFileName"], "report.txt");
  EXPECT_EQ(files[1]["OriginalFileName"], "data.csv");
  // Published files lie in a folder named after the task, under a system name that keeps the
  // extension of the original.
  for (const auto& f : files) {
    const std::string systemName = f["SystemFileName"];
    EXPECT_TRUE(fs::exists(root_ / "public/grouptasks" / id / systemName)) << systemName;
  }
  EXPECT_TRUE(std::string(files[0]["SystemFileName"]).ends_with(".txt"));
  // Published results are moved, not copied, and the subfolder is flattened: sub/data.csv ends up
  // as oldFiles/data.csv. Scripts stay where they are.
  EXPECT_TRUE(fs::exists(running / "oldFiles/report.txt"));
  EXPECT_TRUE(fs::exists(running / "oldFiles/data.csv"));
  EXPECT_FALSE(fs::exists(running / "report.txt"));
  EXPECT_TRUE(fs::exists(running / "helper.py"));
}

TEST_F(StepRunnerTest, UndoOfAPausedStepTellsTheScriptAndEndsAsUndone) {
  const std::string id = storeTask({script("a.py", "pause")});
  RunGroupTask(*rt_, argsFor(id));
  // The undo below needs a step that has already run, and its row supplies the TaskStepId.
  ASSERT_EQ(statuses(steps(id)), std::vector<int>{GroupTasksStatusPaused});

  gt_.outbox.clear();
  RunGroupTaskArgs undo = argsFor(id);
  undo.StartType = RunGroupTaskStartTypeUndo;
  undo.TaskStepId = steps(id)[0].Id;
  // Handed to the script unchanged as its second argument, so the text is compared as it stands
  // and not as parsed JSON.
  undo.TaskInputs = R"([{"parameterName":"name","value":"x"}])";
  RunGroupTask(*rt_, undo);

  const auto calls = gt_.processes.calls();
  ASSERT_EQ(calls.size(), 2u);
  // Index 1 is the undo; index 0 is the first run. The inputs come before the flag.
  EXPECT_EQ(calls[1].args, (std::vector<std::string>{"a.py", undo.TaskInputs, "--undo"}));
  const auto rows = steps(id);
  ASSERT_EQ(rows.size(), 1u);  // the same row is reused
  // The script's "pause" setting does not apply to an undo: the step ends as undone and not as
  // paused.
  EXPECT_EQ(rows[0].Status, GroupTasksStatusUndoEnded);
  EXPECT_EQ(task(id).Status, GroupTasksStatusUndoEnded);
  // There is no new-step message because the existing row is used again.
  EXPECT_EQ(gt_.outbox.cmds(), (std::vector<int>{kStep, kTask, kStep, kStep, kTask}));
}

TEST_F(StepRunnerTest, AStepOutcomeTheDatabaseRefusesIsNotAnnouncedAndTheRunStops) {
  testing_utils::LogCapture log;
  const std::string id = storeTask({script("a.py"), script("b.py")});
  // The step row is inserted; its first update is the outcome of step 1. A refusal that another try
  // would meet again is not tried again.
  db_->failNext("UPDATE `group_task_steps`", 1, {1146, "Table 'group_task_steps' doesn't exist"});

  // Runs on the test's own thread with nobody moving the clock. If this refusal led to a retry,
  // the run would sleep on the fake clock and the call would not return.
  RunGroupTask(*rt_, argsFor(id));

  EXPECT_EQ(db_->failures(), 1);
  EXPECT_EQ(gt_.processes.calls().size(), 1u);  // step 2 never ran
  // The last message tells of the failed task. No step update is sent, because the step's outcome
  // was not stored.
  EXPECT_EQ(gt_.outbox.cmds(), (std::vector<int>{kNew, kTask, kTask}));
  EXPECT_EQ(statuses(steps(id)), std::vector<int>{GroupTasksStatusRunning});  // as stored
  // The refusal concerns the step table alone, so the task's own row can still be set to failed.
  EXPECT_EQ(task(id).Status, GroupTasksStatusFailed);
  EXPECT_TRUE(log.contains("Failed to update group task step")) << log.all();
}

// Runs `run` on a thread of its own and moves the fake clock on by the retry wait each time the run
// sleeps, until it ends. Returns how often the clock was moved.
std::size_t runAdvancingTheClock(fakes::FakeClock& clock, const std::function<void()>& run) {
  // Atomic because the run's thread sets it while this one polls it.
  std::atomic<bool> done{false};
  std::thread runner([&] {
    run();
    done = true;
  });
  const std::size_t before = clock.sleepCalls();
  std::size_t advanced = 0;
  while (!done) {
    // One move for one sleep: advanced counts the sleeps already served. Without it the clock
    // would jump several times during a single wait, and the elapsed time the tests compare would
    // be too long.
    if (clock.sleepCalls() > before + advanced) {
      clock.advance(kRetryEvery);
      ++advanced;
    } else {
      // A short real pause, so that the loop does not spin while the run is working.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  runner.join();
  return advanced;
}

TEST_F(StepRunnerTest, WhileTheDatabaseIsAwayTheRunKeepsItsResultTriesAgainAndGoesOnOnceStored) {
  struct Case {
    const char* name;
    const char* failingSql;  // the statements that fail `times` times in a row with a lost connection
    int times;
  };
  // The texts match anywhere in a statement. The closing backtick in "`group_tasks`" keeps it from
  // matching the step table or the group_tasks_id column, but it covers reads as well as writes of
  // the task's row.
  const Case cases[] = {
      {"step 1's outcome", "UPDATE `group_task_steps`", 3},
      {"a step row", "INSERT INTO `group_task_steps`", 2},
      {"the task's row", "`group_tasks`", 4},
      {"the read of the task", "FROM `group_tasks`", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gt_.categories.RemoveCategory("Demo");
    gt_.outbox.clear();
    const int failuresBefore = db_->failures();
    gt_.processes.respondWith([](const Call&) { return Outcome{"ok\n"}; });
    const std::string id = storeTask({script("a.py"), script("b.py")});
    const auto started = gt_.clock.now();
    // Set only after the task is stored, because storing it touches the same table.
    db_->failNext(c.failingSql, c.times);

    const std::size_t waits = runAdvancingTheClock(gt_.clock, [&] { RunGroupTask(*rt_, argsFor(id)); });

    // With 3 failures the run tries four times: three refusals, each followed by one wait, then
    // the try that succeeds. The clock has then moved by 3 * kRetryEvery.
    EXPECT_EQ(db_->failures() - failuresBefore, c.times);
    EXPECT_EQ(waits, static_cast<std::size_t>(c.times)) << "one wait of kRetryEvery before each new try";
    EXPECT_EQ(gt_.clock.now() - started, c.times * kRetryEvery);
    EXPECT_EQ(task(id).Status, GroupTasksStatusFinished);
    const auto rows = steps(id);
    EXPECT_EQ(statuses(rows), (std::vector<int>{GroupTasksStatusFinished, GroupTasksStatusFinished}));
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows[0].Log, "ok\n");
    // The same messages as a run that met no outage: each state is told once, after it was stored.
    EXPECT_EQ(gt_.outbox.cmds(),
              (std::vector<int>{kNew, kTask, kOut, kStep, kTask, kNew, kTask, kOut, kStep, kTask}));
  }
}

TEST_F(StepRunnerTest, AfterFiveMinutesWithoutTheDatabaseTheRunGivesUpWithoutAnnouncingTheOutcome) {
  testing_utils::LogCapture log;
  const std::string id = storeTask({script("a.py"), script("b.py")});
  const auto started = gt_.clock.now();
  // Only updates of step rows fail. The insert still works, so the script does run and it is its
  // outcome that cannot be stored.
  db_->failAlways("UPDATE `group_task_steps`");

  const std::size_t waits = runAdvancingTheClock(gt_.clock, [&] { RunGroupTask(*rt_, argsFor(id)); });

  // Tries every kRetryEvery, none starting more than kRetryFor after the first.
  EXPECT_EQ(waits, static_cast<std::size_t>(kRetryFor / kRetryEvery));
  EXPECT_LE(gt_.clock.now() - started, kRetryFor);
  // One more failure than waits: the first try comes before any wait, and each wait is followed by
  // one more.
  EXPECT_EQ(db_->failures(), static_cast<int>(waits) + 1);
  EXPECT_EQ(gt_.processes.calls().size(), 1u);  // step 2 never ran
  EXPECT_EQ(gt_.outbox.cmds(), (std::vector<int>{kNew, kTask, kTask}));
  // The row stays as it was inserted, since no update got through. The task's row is in another
  // table and can still be set to failed.
  EXPECT_EQ(statuses(steps(id)), std::vector<int>{GroupTasksStatusRunning});
  EXPECT_EQ(task(id).Status, GroupTasksStatusFailed);
  EXPECT_TRUE(log.contains("Database unavailable for step")) << log.all();
  EXPECT_TRUE(log.contains("Gave up on step")) << log.all();
}

TEST_F(StepRunnerTest, ARunTargetThatCannotBeReadIsADatabaseErrorNotAMissingTask) {
  const std::string id = storeTask({script("a.py")});
  struct Case {
    const char* name;
    const char* failingSql;  // nullptr: every statement runs
    std::string groupTaskId;
    // Empty when the target is to be accepted.
    std::optional<base::ErrorKind> refused;
  };
  const Case cases[] = {
      {"stored", nullptr, id, std::nullopt},
      {"unknown", nullptr, "no-such-task", base::ErrorKind::NotFound},
      {"unreadable", "FROM `group_tasks`", id, base::ErrorKind::Database},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One failure is enough to get the error. The check does not wait for the database to return;
    // with nobody moving the clock here, a wait would hang the test.
    if (c.failingSql) db_->failNext(c.failingSql);
    auto target = CheckRunTarget(*rt_, c.groupTaskId, "Demo", "g1", 1, "");
    if (!c.refused) {
      EXPECT_TRUE(target) << target.error().message;
    } else {
      // Has to stop the case here, since error() may be read only from a target that was refused.
      ASSERT_FALSE(target);
      EXPECT_EQ(target.error().kind, *c.refused) << target.error().message;
    }
  }
}

TEST_F(StepRunnerTest, ASecondRunOfTheSameTaskWhileOneIsUnderWayIsRefused) {
  testing_utils::LogCapture log;
  const std::string id = storeTask({script("a.py")});
  gt_.processes.respondWith([&](const Call&) {
    Outcome outcome;
    // The second run starts on the same thread, in the middle of the first. It has to return at
    // once: waiting for the first would be a deadlock, because the first cannot go on until this
    // effect returns.
    outcome.effect = [&](const Call&) { RunGroupTask(*rt_, argsFor(id)); };  // while step 1 "runs"
    return outcome;
  });

  RunGroupTask(*rt_, argsFor(id));

  EXPECT_EQ(gt_.processes.calls().size(), 1u);
  // The refused run must not leave a step row behind either.
  EXPECT_EQ(steps(id).size(), 1u);
  EXPECT_TRUE(log.contains("a step run is under way")) << log.all();
}

// Polls `done` for up to 20 s.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One more look after the last pause, so that a condition met during it still counts.
  return done();
}

int threadsOfThisProcess() {
  // Linux lists the number of threads here as "Threads:", a tab and the count. The label is 8
  // characters long, and stoi skips the tab.
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  return -1;
}

TEST_F(StepRunnerTest, AtMostTheSlotsRunScriptsAndWaitingRunsShowTheirStepRunningWithoutAThread) {
  // The figures below rest on this limit: of five runs, two hold a slot and three wait.
  ASSERT_EQ(gt_.scripts.limit(), 2u);
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  gt_.processes.respondWith([&](const Call&) {
    Outcome outcome{"done\n"};
    outcome.effect = [&](const Call&) {  // the "script" runs until the test lets it end
      std::unique_lock lock(mu);
      // The condition is checked before waiting, so the three scripts that start after the gate
      // has opened pass straight through. The time limit lets a script end even if the gate stays
      // shut.
      cv.wait_for(lock, std::chrono::seconds(20), [&] { return open; });
    };
    return outcome;
  });
  std::vector<std::string> ids{storeTask({script("a.py")})};
  for (int i = 1; i < 5; ++i) ids.push_back(storeAnotherTask());
  // Counted before any run starts, so threads that already belong to the test process do not
  // matter.
  const int threadsBefore = threadsOfThisProcess();

  // Returns without waiting for the run, unlike RunGroupTask, so all five are under way together.
  for (const auto& id : ids) StartRunGroupTask(*rt_, argsFor(id));

  ASSERT_TRUE(eventually([&] { return gt_.processes.running() == 2 && gt_.scripts.waiting() == 3; }));
  // Only the two scripts' runs hold a thread; the three waiting ones hold none.
  EXPECT_TRUE(eventually([&] { return threadsOfThisProcess() <= threadsBefore + 2; }))
      << threadsOfThisProcess() << " threads, " << threadsBefore << " before";
  // A waiting run already has its step row stored as running, so from the rows alone it cannot be
  // told from one whose script has started.
  for (const auto& id : ids) {
    EXPECT_EQ(task(id).Status, GroupTasksStatusRunning);
    EXPECT_EQ(statuses(steps(id)), std::vector<int>{GroupTasksStatusRunning});  // about to run, or running
  }
  EXPECT_EQ(gt_.processes.calls().size(), 2u);
  {
    // Changed under the lock: otherwise a script that has just found the gate shut could miss the
    // wake-up that follows.
    std::lock_guard lock(mu);
    open = true;
  }
  cv.notify_all();

  // The runs use the fixture and the local mutex and gate, so they must be over before the test
  // ends.
  EXPECT_TRUE(eventually([&] {
    return std::none_of(ids.begin(), ids.end(), [](const auto& id) { return IsGroupTaskRunUnderWay(id); });
  }));
  for (const auto& id : ids) EXPECT_EQ(task(id).Status, GroupTasksStatusFinished);
  EXPECT_EQ(gt_.processes.calls().size(), 5u);
  // The peak covers the whole test, so it also shows that the limit held while the freed slots
  // passed to the waiting runs.
  EXPECT_EQ(gt_.processes.peak(), 2);
  EXPECT_EQ(gt_.scripts.held(), 0u);
}

TEST_F(StepRunnerTest, EveryWayAScriptEndsGivesItsSlotBack) {
  testing_utils::LogCapture log;
  struct Case {
    const char* name;
    Outcome outcome;
    int taskStatus;
  };
  Outcome throwing;
  // Stands for a fault in the process runner itself, where no outcome comes back and the slot must
  // still be freed.
  throwing.effect = [](const Call&) { throw std::runtime_error("runner broke"); };
  const Case cases[] = {
      {"exit status 3", Outcome{"x", 3}, GroupTasksStatusFailed},
      {"killed", Outcome{"", -1, true}, GroupTasksStatusFailed},
      {"not started", Outcome{"", 0, false, base::Error{base::ErrorKind::OutsideService, "exec: gone"}},
       GroupTasksStatusFailed},
      {"the runner throws", throwing, GroupTasksStatusRunning},  // stopped: the step shows as it was
      {"finished", Outcome{"ok"}, GroupTasksStatusFinished},
  };
  std::string id = storeTask({script("a.py")});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gt_.processes.respondWith([&](const Call&) { return c.outcome; });
    // The exception must not leave this call. It ends up in the log, and the task stays in the
    // running state because no outcome was stored.
    RunGroupTask(*rt_, argsFor(id));
    EXPECT_EQ(task(id).Status, c.taskStatus);
    ASSERT_EQ(gt_.scripts.held(), 0u);  // else the next run would wait for ever
    // A fresh task for the next case, so that its status cannot be one left by the case before.
    id = storeAnotherTask();
  }
  EXPECT_TRUE(log.contains("runner broke")) << log.all();
}

}  // namespace
}  // namespace grouptasks
