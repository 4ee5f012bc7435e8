// Stopping step scripts: the closing line of a stopped step's Log, the stop of a process group against
// a fake clock, and (against a scratch database, with a fake process runner whose "script" runs until
// it is signalled) what a cancel, a time limit, the server's stop and the recovery at start store.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "base/protocol.hpp"
#include "fakes/failing_database.hpp"
#include "fakes/grouptasks_fakes.hpp"
#include "fakes/scratch_database.hpp"
#include "modules/config/config.hpp"
#include "modules/database/database.hpp"
#include "modules/grouptasks/lifecycle.hpp"
#include "modules/grouptasks/runcontrol.hpp"
#include "modules/utils/utils.hpp"

namespace grouptasks {
namespace {

namespace fs = std::filesystem;
using namespace utils;
using fakes::FakeProcessRunner;
using Signal = FakeProcessRunner::Signal;

// AppendStepLine puts a line break before the closing line when the output is not empty and does
// not already end in one. So "partial" gains a break, "line\n" does not, and the blank line at the
// end of "two\n\n" is kept. A carriage return alone does not count as a line end: "cr\r" becomes
// "cr\r\n[x]".
TEST(StepLineTest, TheLineGoesOnALineOfItsOwnAtTheEnd) {
  struct Case {
    const char* output;
    const char* want;
  };
  const Case cases[] = {
      {"", "[x]"},
      {"partial", "partial\n[x]"},
      {"line\n", "line\n[x]"},
      {"two\n\n", "two\n\n[x]"},
      {"cr\r", "cr\r\n[x]"},
  };
  for (const auto& c : cases) EXPECT_EQ(AppendStepLine(c.output, "[x]"), c.want) << c.output;
}

// The limit is a double, but it has to read as a person would type it: 1 gives "1 s" and not
// "1.000000 s", while 2.5 and 0.25 keep their fractions.
TEST(StepLineTest, TheTimeLimitIsWrittenAsConfigured) {
  EXPECT_EQ(TimeLimitLine(1), "[step stopped: time limit of 1 s exceeded]");
  EXPECT_EQ(TimeLimitLine(2.5), "[step stopped: time limit of 2.5 s exceeded]");
  EXPECT_EQ(TimeLimitLine(0.25), "[step stopped: time limit of 0.25 s exceeded]");
  EXPECT_EQ(TimeLimitLine(600), "[step stopped: time limit of 600 s exceeded]");
}

// StopProcessGroup blocks on the fake clock between its two signals, so it runs on a thread of its
// own while the test plays the part of time and of the ending script.
TEST(StopProcessGroupTest, TermFirstAndKillOnlyWhenTheGraceTimeRunsOut) {
  struct Case {
    const char* name;
    bool endsWithinGrace;
    std::vector<int> signals;
  };
  const Case cases[] = {
      {"a script that ends on SIGTERM gets nothing more", true, {SIGTERM}},
      {"a script still there after the grace time gets SIGKILL", false, {SIGTERM, SIGKILL}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProcessRunner processes;
    fakes::FakeClock clock;
    std::stop_source ended;
    std::thread stopper([&] { StopProcessGroup(processes, clock, 77, ended.get_token()); });
    // The clock may move only once the stopper sleeps on it. A move made earlier would come before
    // the grace time had begun and would not count towards it.
    clock.waitForSleepers(1);
    ASSERT_EQ(processes.signals().size(), 1u);  // SIGTERM at once, then the wait
    if (c.endsWithinGrace) {
      // Stops 1 ms short of the grace time, so what ends the wait here is the stop token and not
      // the clock.
      clock.advance(kStopGrace - std::chrono::milliseconds(1));
      ended.request_stop();
    } else {
      // Exactly kStopGrace is enough: the deadline itself counts as run out.
      clock.advance(kStopGrace);
    }
    stopper.join();
    std::vector<int> sent;
    for (const auto& s : processes.signals()) {
      EXPECT_EQ(s.processGroup, 77);
      sent.push_back(s.signal);
    }
    EXPECT_EQ(sent, c.signals);
  }
}

// The token is already stopped before the call. The call runs on the test's own thread and nobody
// moves the clock, so a wait for the grace time would hang here instead of returning.
TEST(StopProcessGroupTest, AScriptThatHasEndedIsNotSignalled) {
  FakeProcessRunner processes;
  fakes::FakeClock clock;
  std::stop_source ended;
  ended.request_stop();
  StopProcessGroup(processes, clock, 77, ended.get_token());
  EXPECT_TRUE(processes.signals().empty());
}

// A "script" that runs until its process group gets SIGTERM (or SIGKILL when `ignoreTerm`), printing
// "partial" first.
class SignalledScript {
 public:
  // Both callbacks keep a pointer to this object, so it must outlive any run that uses the process
  // runner. They meet through mu_ and changed_: the script side sets started_ and waits, the
  // signal side sets signalled_ and wakes it.
  explicit SignalledScript(FakeProcessRunner& processes, bool ignoreTerm = false) {
    processes.onSignal([this, ignoreTerm](const Signal& s) {
      // A dropped SIGTERM leaves signalled_ false, so the script goes on until another signal,
      // SIGKILL in these tests, arrives.
      if (ignoreTerm && s.signal == SIGTERM) return;
      std::lock_guard lock(mu_);
      signalled_ = true;
      changed_.notify_all();
    });
    processes.respondWith([this](const FakeProcessRunner::Call&) {
      // The outcome of a killed process: its output so far, exit status -1 and the killed flag.
      FakeProcessRunner::Outcome outcome{"partial", -1, true};
      outcome.effect = [this](const FakeProcessRunner::Call&) {
        {
          std::lock_guard lock(mu_);
          started_ = true;
          changed_.notify_all();
        }
        // A signal may arrive between the two locked sections. It is not lost, because the wait
        // looks at signalled_ before it sleeps.
        std::unique_lock lock(mu_);
        changed_.wait(lock, [&] { return signalled_; });
      };
      return outcome;
    });
  }
  // To be called while the run is on another thread. Once it returns the script is inside its
  // effect, so a stop sent now meets a running script and not a run that has yet to start one.
  void waitUntilStarted() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return started_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool started_ = false;    // guarded by mu_
  bool signalled_ = false;  // guarded by mu_
};

class RunControlTest : public ::testing::Test {
 protected:
  // The database steps come first. If one of them ends SetUp early, root_ is still empty and
  // TearDown knows that config::Cfg was not touched and there is no folder to remove.
  void SetUp() override {
    OPSDESK_REQUIRE_SCRATCH_DB(scratch_);
    ASSERT_TRUE(database::Migrate<database::GroupTasks>(scratch_.db()));
    ASSERT_TRUE(database::Migrate<database::GroupTaskSteps>(scratch_.db()));
    ASSERT_TRUE(database::Migrate<database::User>(scratch_.db()));
    db_.emplace(scratch_.db());
    rt_.emplace(gt_.runtime(*db_));
    // The process id and the test's name keep test processes that run side by side out of each
    // other's folders.
    root_ = fs::temp_directory_path() / ("opsdesk_runctl_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    for (const char* folder : {"groups/g1", "running", "public"}) fs::create_directories(root_ / folder);
    std::ofstream(root_ / "groups/g1/a.py") << "print('a')";
    // config::Cfg is global to the process, so it is saved before the paths are changed and put
    // back in TearDown.
    saved_ = config::Cfg;
    config::Cfg.FolderPaths.GroupTasksGroups = (root_ / "groups").string() + "/";
    config::Cfg.FolderPaths.GroupTasksRunningTasks = (root_ / "running").string() + "/";
    config::Cfg.FolderPaths.PublicStatic = (root_ / "public").string() + "/";
    config::Cfg.LogManagerServerUrl.clear();
    // Cancels are made with the id "u1", while the step's Log names "alice". This row is what
    // links the two.
    database::User user;
    user.Id = "u1";
    user.Username = "alice";
    ASSERT_TRUE(database::Insert(scratch_.db(), user));
  }
  void TearDown() override {
    if (!root_.empty()) {
      config::Cfg = saved_;
      fs::remove_all(root_);
    }
  }

  // Loads Demo afresh, so it can be called repeatedly in one test; rows stored by earlier calls
  // stay in the database. The time limit belongs to the loaded script definition, not to the
  // stored row, and 0 means no limit and no watchdog.
  std::string storeTask(double timeLimit = 0) {
    structs::Task a;
    a.Name = a.ScriptPath = "a.py";
    a.TimeLimitSeconds = timeLimit;
    gt_.categories.RemoveCategory("Demo");
    gt_.categories.AddCategoryGroup("Demo", "g1", "Group one", {}, structs::List<structs::Task>({a}));
    return fakes::StoreRunningTask(scratch_.db());
  }
  RunGroupTaskArgs argsFor(const std::string& id) { return fakes::RunArgsFor(id); }
  database::GroupTasks task(const std::string& id) { return fakes::StoredTask(scratch_.db(), id); }
  database::GroupTaskSteps step(const std::string& id) { return fakes::StoredStep(scratch_.db(), id); }

  fakes::ScratchDatabase scratch_;
  std::optional<fakes::FailingDatabase> db_;
  fakes::GroupTasksFakes gt_;
  std::optional<Runtime> rt_;
  fs::path root_;
  config::Config saved_;
};

TEST_F(RunControlTest, AStoppedScriptStoresItsOutputAndTheReasonsLine) {
  struct Case {
    const char* name;
    double timeLimit;
    std::function<void(Runtime&, const std::string& id)> stop;
    int status;
    const char* log;
  };
  // The time limit goes first: its watchdog must be the only sleeper on the clock when the case starts.
  const Case cases[] = {
      {"time limit", 2.5, [this](Runtime&, const std::string&) { gt_.clock.advance(std::chrono::milliseconds(2500)); },
       GroupTasksStatusFailed, "partial\n[step stopped: time limit of 2.5 s exceeded]"},
      {"cancel", 0,
       [](Runtime& rt, const std::string& id) { EXPECT_EQ(CancelGroupTask(rt, "u1", "Demo", id), CancelOutcome::Canceled); },
       GroupTasksStatusCanceled, "partial\n[step canceled by alice]"},
      {"server stop", 0, [](Runtime& rt, const std::string&) { StopAllRuns(rt); }, GroupTasksStatusFailed,
       "partial\n[step interrupted: the server stopped]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new script for each case: it starts with signalled_ false and replaces the callbacks that
    // point to the previous, destroyed one.
    SignalledScript script(gt_.processes);
    const std::string id = storeTask(c.timeLimit);
    // RunGroupTask returns only when the script has ended, so it needs a thread of its own while
    // this one stops it.
    auto run = std::async(std::launch::async, [&] { RunGroupTask(*rt_, argsFor(id)); });
    script.waitUntilStarted();
    if (c.timeLimit > 0) gt_.clock.waitForSleepers(1);  // the watchdog waits
    c.stop(*rt_, id);
    // Waits until the run has stored its results; reading the rows earlier would race with it. An
    // exception from the run would surface here too.
    run.get();
    // Called after every case, though only the last one uses StopAllRuns. It takes no runtime, so
    // a new fixture alone could not be relied on to let runs start again.
    ResumeRunsAfterStop();

    const auto stored = step(id);
    EXPECT_EQ(stored.Status, c.status);
    EXPECT_EQ(stored.Log, c.log);  // no exit-code line
    EXPECT_EQ(task(id).Status, c.status);
    // Only a cancel ends the task for good. A failed one keeps a zero EndedAt, in line with the
    // test below, where a failed task can still be canceled.
    EXPECT_EQ(task(id).EndedAt != structs::ZeroTime(), c.status == GroupTasksStatusCanceled);
    ASSERT_FALSE(gt_.processes.signals().empty());
    // The last signal being SIGTERM shows that no SIGKILL followed once the script had ended.
    EXPECT_EQ(gt_.processes.signals().back().signal, SIGTERM);
    EXPECT_FALSE(IsScriptRunning(id));
  }
}

TEST_F(RunControlTest, AScriptThatIgnoresTermIsKilledAfterTheGraceTime) {
  SignalledScript script(gt_.processes, /*ignoreTerm=*/true);
  const std::string id = storeTask();
  auto run = std::async(std::launch::async, [&] { RunGroupTask(*rt_, argsFor(id)); });
  script.waitUntilStarted();
  // The cancel returns while the script is still running. If it waited out the grace time itself,
  // this thread could never reach the advance below.
  ASSERT_EQ(CancelGroupTask(*rt_, "u1", "Demo", id), CancelOutcome::Canceled);
  gt_.clock.waitForSleepers(1);
  gt_.clock.advance(kStopGrace);
  run.get();
  const auto signals = gt_.processes.signals();
  ASSERT_EQ(signals.size(), 2u);
  EXPECT_EQ(signals[0].signal, SIGTERM);
  EXPECT_EQ(signals[1].signal, SIGKILL);
  // The reason for the stop decides the status, not the signal that finally ended the script.
  EXPECT_EQ(step(id).Status, GroupTasksStatusCanceled);
}

// Here no script is running, so the cancel itself has to update the rows, drop locks and inputs
// and send the messages. Failed still counts as open; finished, undone and canceled tasks are left
// exactly as they are.
TEST_F(RunControlTest, CancelOfATaskAtRestByItsStatus) {
  struct Case {
    int status;
    CancelOutcome outcome;
  };
  const Case cases[] = {
      {GroupTasksStatusInputRequired, CancelOutcome::Canceled}, {GroupTasksStatusPaused, CancelOutcome::Canceled},
      {GroupTasksStatusFailed, CancelOutcome::Canceled},        {GroupTasksStatusFinished, CancelOutcome::AlreadyEnded},
      {GroupTasksStatusUndoEnded, CancelOutcome::AlreadyEnded}, {GroupTasksStatusCanceled, CancelOutcome::AlreadyEnded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const std::string id = storeTask();
    // Just the status is set here. The task must still be found under Demo afterwards, so the
    // update has to leave the other columns alone.
    database::GroupTasks changes;
    changes.Status = static_cast<std::uint8_t>(c.status);
    ASSERT_TRUE(database::UpdateNonZero(scratch_.db(), changes, "`id` = ?", {id}));
    database::GroupTaskSteps row;
    row.Id = utils::NewUuid();
    row.GroupTasksId = id;
    row.Step = 1;
    row.Status = static_cast<std::uint8_t>(c.status);
    row.Log = "so far";
    ASSERT_TRUE(database::Insert(scratch_.db(), row));
    // The lock belongs to u2 while u1 cancels: a cancel clears the step's lock whoever holds it,
    // and the typed input with it.
    gt_.locks.AddLockedGroupTaskStep({"u2", id, 1, gt_.clock.now(), "r1", "Demo"});
    gt_.locks.AddGroupTaskStepsInput({id, 1, "name", "typed"});
    gt_.outbox.clear();

    EXPECT_EQ(CancelGroupTask(*rt_, "u1", "Demo", id), c.outcome);

    const bool canceled = c.outcome == CancelOutcome::Canceled;
    EXPECT_EQ(task(id).Status, canceled ? GroupTasksStatusCanceled : c.status);
    EXPECT_EQ(step(id).Status, canceled ? GroupTasksStatusCanceled : c.status);
    EXPECT_EQ(step(id).Log, canceled ? "so far\n[step canceled by alice]" : "so far");
    EXPECT_EQ(gt_.locks.GetLockedGroupTaskSteps().empty(), canceled);
    EXPECT_EQ(gt_.locks.GetGroupTaskStepsInputs().empty(), canceled);
    const std::vector<int> cmds = canceled ? std::vector<int>{SentCmdUpdateGroupTaskStep,
                                                              SentCmdUpdateGroupTask, SentCmdTaskUnlocked}
                                           : std::vector<int>{};
    EXPECT_EQ(gt_.outbox.cmds(), cmds);
    // After an AlreadyEnded case the lock and the input are still there. Left in place, they would
    // keep the lists filled in the next case and hide a wrongful release.
    gt_.locks.ReleaseGroupTask(id);
  }
}

// A task asked for under the wrong category gets the same answer as an unknown id, and its row
// stays untouched.
TEST_F(RunControlTest, CancelOfAnUnknownTaskOrOneOfAnotherCategoryIsNotFound) {
  const std::string id = storeTask();
  EXPECT_EQ(CancelGroupTask(*rt_, "u1", "Other", id), CancelOutcome::NotFound);
  EXPECT_EQ(CancelGroupTask(*rt_, "u1", "Demo", "no-such-id"), CancelOutcome::NotFound);
  EXPECT_EQ(task(id).Status, GroupTasksStatusRunning);
}

TEST_F(RunControlTest, RecoveryMarksRunningRowsFailedWithTheLine) {
  const std::string id = storeTask();
  const std::string done = storeTask();
  database::GroupTasks finished;
  finished.Status = GroupTasksStatusFinished;
  ASSERT_TRUE(database::UpdateNonZero(scratch_.db(), finished, "`id` = ?", {done}));
  struct Row {
    std::uint8_t step, status;
    const char* log;
    const char* want;
    std::uint8_t wantStatus;
  };
  // Finished step 1 keeps its log. The running steps become failed and get the line: alone when
  // the log is empty, after a line break when it holds "half".
  const Row rows[] = {
      {1, GroupTasksStatusFinished, "ok", "ok", GroupTasksStatusFinished},
      {2, GroupTasksStatusRunning, "", "[step interrupted: the server stopped]", GroupTasksStatusFailed},
      {3, GroupTasksStatusRunning, "half", "half\n[step interrupted: the server stopped]", GroupTasksStatusFailed},
  };
  std::vector<std::string> ids;
  for (const auto& r : rows) {
    database::GroupTaskSteps row;
    row.Id = utils::NewUuid();
    row.GroupTasksId = id;
    row.Step = r.step;
    row.Status = r.status;
    row.Log = r.log;
    ASSERT_TRUE(database::Insert(scratch_.db(), row));
    ids.push_back(row.Id);
  }
  RecoverInterruptedRuns(*rt_);
  // The first call left no row in the running state. A second match would show as the line
  // standing twice in a Log.
  RecoverInterruptedRuns(*rt_);  // a second start changes nothing more
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto row = database::First<database::GroupTaskSteps>(scratch_.db(), "`id` = ?", {ids[i]});
    ASSERT_TRUE(row);
    EXPECT_EQ(row->Status, rows[i].wantStatus);
    EXPECT_EQ(row->Log, rows[i].want);
  }
  EXPECT_EQ(task(id).Status, GroupTasksStatusFailed);
  EXPECT_EQ(task(done).Status, GroupTasksStatusFinished);
}

}  // namespace
}  // namespace grouptasks
