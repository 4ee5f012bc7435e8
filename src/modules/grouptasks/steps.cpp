// The run of a step: its row, the running folder with the group's scripts, the python3 child process,
// the produced files, and the moving on to the next step.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>

#include "modules/config/config.hpp"
#include "modules/database/database.hpp"
#include "modules/grouptasks/lifecycle.hpp"
#include "modules/grouptasks/live.hpp"
#include "modules/grouptasks/output.hpp"
#include "modules/grouptasks/runcontrol.hpp"
#include "modules/grouptasks/runguard.hpp"
#include "modules/grouptasks/retry.hpp"
#include "modules/grouptasks/slots.hpp"
#include "modules/grouptasks/stepmetrics.hpp"
#include "modules/logger/logger.hpp"
#include "modules/structs/requests.hpp"
#include "base/utf8.hpp"
#include "base/protocol.hpp"
#include "modules/utils/utils.hpp"
#include "platform/process.hpp"

namespace fs = std::filesystem;

namespace grouptasks {
namespace {

std::mutex runsMu;
std::set<std::string> runsUnderWay;  // guarded by runsMu

// Step scripts run below the server's own work: a script that keeps a CPU busy slows requests, logins
// and the hub only by the small share the scheduler gives a niceness of 10.
constexpr int kScriptNiceness = 10;

constexpr unsigned kErrorDuplicateEntry = 1062;  // MariaDB's ER_DUP_ENTRY

std::string topicOf(const std::string& category) { return "/group-tasks/" + category; }

// Go-style extension: from the last "." of the base name on, dot included; empty without a dot.
std::string extensionOf(const std::string& baseName) {
  const auto dot = baseName.rfind('.');
  return dot == std::string::npos ? std::string() : baseName.substr(dot);
}

struct FoundFile {
  std::string path;
  std::string baseName;
};

// Walks `root` and its subfolders in lexical order, handing every regular file to `onFile` with the
// path relative to `root`. Symbolic links are neither followed nor handed over: a script could point
// one at any file the server may read and have it published. Fails with the first entry that could
// not be read (the walk stops there).
base::Result<> walkLexical(const fs::path& root, const std::string& rel,
                           const std::function<void(const fs::path& path, const std::string& rel)>& onFile) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(root / rel, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  if (ec) return base::Fail(base::ErrorKind::Internal, (root / rel).string() + ": " + ec.message());
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename().string() < b.path().filename().string(); });
  for (const auto& entry : entries) {
    const std::string name = entry.path().filename().string();
    const std::string childRel = rel.empty() ? name : rel + "/" + name;
    const auto status = entry.symlink_status(ec);
    if (ec) return base::Fail(base::ErrorKind::Internal, entry.path().string() + ": " + ec.message());
    if (fs::is_directory(status)) {
      if (auto walked = walkLexical(root, childRel, onFile); !walked) return walked;
    } else if (fs::is_regular_file(status)) {
      onFile(entry.path(), childRel);
    }
  }
  return {};
}

base::Result<std::string> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail(base::ErrorKind::Internal, path.string() + ": cannot open");
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return base::Fail(base::ErrorKind::Internal, path.string() + ": read error");
  return ss.str();
}

base::Result<> writeFile(const fs::path& path, const std::string& content) {
  std::FILE* f = std::fopen(path.c_str(), "wb");  // created rw-r--r-- under the usual umask 022
  if (!f) return base::Fail(base::ErrorKind::Internal, path.string() + ": cannot create");
  const bool ok = std::fwrite(content.data(), 1, content.size(), f) == content.size();
  const bool closed = std::fclose(f) == 0;
  if (!ok || !closed) return base::Fail(base::ErrorKind::Internal, path.string() + ": write error");
  fs::permissions(path, fs::perms(0644), fs::perm_options::replace);
  return {};
}

// The content of `path` for a copy; a file that cannot be read is logged and copied empty.
std::string contentForCopy(const fs::path& path) {
  auto content = readFile(path);
  if (!content) {
    logger::Error("Error reading file %s", content.error().message);
    return "";
  }
  return std::move(*content);
}

void writeCopy(const fs::path& path, const std::string& content) {
  if (auto written = writeFile(path, content); !written) logger::Error("Error writing file %s", written.error().message);
}

// Copies every ".py" file of the group's folder tree flat into the running folder.
void copyGroupScripts(const std::string& groupFolder, const std::string& runningFolder) {
  auto walked = walkLexical(groupFolder, "", [&](const fs::path& path, const std::string&) {
    if (path.extension() != ".py") return;
    writeCopy(fs::path(runningFolder) / path.filename(), contentForCopy(path));
  });
  if (!walked) {
    logger::Error("Error walk %s", walked.error().message);
    logger::Error("Failed to walk through task folder %s", walked.error().message);
  }
}

// Moves the files a script left in the running folder to oldFiles and the public task folder. Returns
// the records of the moved files, in walk order.
std::vector<structs::GroupTaskStepFile> captureFiles(const std::string& runningFolder, const std::string& groupTaskId) {
  std::vector<FoundFile> found;
  auto walked = walkLexical(runningFolder, "", [&](const fs::path& path, const std::string& rel) {
    if (path.extension() == ".py") return;
    if (("/" + rel).find("/oldFiles/") != std::string::npos) return;
    found.push_back({path.string(), path.filename().string()});
  });
  if (!walked) {
    logger::Error("Error walk %s", walked.error().message);
    logger::Error("Failed look for created files %s", walked.error().message);
  }
  std::vector<structs::GroupTaskStepFile> files;
  if (found.empty()) return files;

  const std::string oldFiles = runningFolder + "/oldFiles";
  const std::string publicFolder = config::Cfg.FolderPaths.PublicStatic + "grouptasks/" + groupTaskId;
  std::error_code ec;
  fs::create_directories(oldFiles, ec);
  if (ec) logger::Error("Error creating old files folder %s", ec.message());
  fs::create_directories(publicFolder, ec);
  if (ec) logger::Error("Error creating task public folder %s", ec.message());

  for (const auto& file : found) {
    const std::string content = contentForCopy(file.path);
    writeCopy(oldFiles + "/" + file.baseName, content);
    const std::string systemName = utils::NewUuid() + extensionOf(file.baseName);
    writeCopy(publicFolder + "/" + systemName, content);
    fs::remove(file.path, ec);
    if (ec) logger::Error("Failed to delete created file by task %s", ec.message());
    files.push_back({structs::ToValidUtf8(file.baseName), systemName});
  }
  return files;
}

// Whether the global inputs read as a list of {parameterName, value} strings: only the outcome
// matters here (the values are not used further).
base::Result<> globalInputsReadable(const std::string& text) {
  using base::ErrorKind;
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return base::Fail(ErrorKind::InvalidInput, "invalid JSON");
  if (j.is_null()) return {};
  if (!j.is_array())
    return base::Fail(ErrorKind::InvalidInput,
                      "cannot unmarshal " + std::string(j.type_name()) + " into a list of global inputs");
  for (const auto& item : j) {
    if (item.is_null()) continue;
    if (!item.is_object())
      return base::Fail(ErrorKind::InvalidInput,
                        "cannot unmarshal " + std::string(item.type_name()) + " into a global input");
    for (const char* key : {"parameterName", "value"}) {
      auto it = item.find(key);
      if (it != item.end() && !it->is_string() && !it->is_null())
        return base::Fail(ErrorKind::InvalidInput,
                          std::string("cannot unmarshal ") + it->type_name() + " into the string " + key);
    }
  }
  return {};
}

// The writes of a run. Each is tried again while the database cannot be reached
// (RetryWhileUnreachable), so that an outage delays the run instead of losing what its steps did; a
// failure is logged by the update operations.
base::Result<> storeStep(Runtime& rt, const RunGroupTaskArgs& args, const database::GroupTaskSteps& record) {
  return RetryWhileUnreachable(rt, logger::Sprintf("step %s of groupTaskId %s", record.Id, args.GroupTaskId),
                               [&](int) { return updateGroupTaskSteps(rt, args.Category, record); });
}

base::Result<database::GroupTasks> storeTask(Runtime& rt, const RunGroupTaskArgs& args,
                                             const database::GroupTasks& changes) {
  return RetryWhileUnreachable(rt, logger::Sprintf("groupTaskId %s", args.GroupTaskId),
                               [&](int) { return updateGroupTask(rt, args.GroupTaskId, args.Category, changes); });
}

// Sets the task's status (SentCmdUpdateGroupTask with the stored row).
base::Result<database::GroupTasks> setTaskStatus(Runtime& rt, const RunGroupTaskArgs& args, std::uint8_t status) {
  database::GroupTasks changes;
  changes.Status = status;
  return storeTask(rt, args, changes);
}

// Ends a run whose step state could not be stored: the task is marked failed, so the page does not
// show a task that runs forever. Tried once: after a write that was tried again until it gave up, the
// database has been away for minutes; when this write fails too there is nothing more to do than the
// console errors already written.
void failTaskAfterLostWrite(Runtime& rt, const RunGroupTaskArgs& args) {
  database::GroupTasks changes;
  changes.Status = GroupTasksStatusFailed;
  if (updateGroupTask(rt, args.GroupTaskId, args.Category, changes))
    logger::AddGroupTasksLog("GroupTaskId %s status set to %s", args.GroupTaskId, "failed");
}

// Records the script's process group in its running folder, for the next start to kill should the
// server die without stopping it. A failure is logged: the death signal still ends the script itself.
void recordProcessGroup(const std::string& groupFile, int processGroup) {
  const auto started = platform::process::ProcessStartTime(processGroup);
  const std::string text = std::to_string(processGroup) + " " + std::to_string(started.value_or(0)) + "\n";
  if (auto written = writeFile(groupFile, text); !written)
    logger::Error("Failed to record the process group of a step: %s", written.error().message);
}

// Stops the script of `groupTaskId` as failed once it has run `limit` seconds, unless the thread is
// asked to stop first (the script ended).
std::jthread startWatchdog(Runtime& rt, const std::string& groupTaskId, double limit) {
  const auto wait = std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(limit * 1000)));
  try {
    return std::jthread([&rt, groupTaskId, limit, wait](std::stop_token ended) {
      if (!rt.clock.sleepFor(wait, ended)) return;
      (void)RequestStop(rt, groupTaskId, StopReason{GroupTasksStatusFailed, TimeLimitLine(limit)});
    });
  } catch (const std::system_error& e) {
    logger::Error("No time limit for the step of groupTaskId %s: %s", groupTaskId, e.what());
    return {};
  }
}

// A step whose row shows it running (or about to run) and whose script is ready to start.
struct ReadyScript {
  RunGroupTaskArgs args;
  database::GroupTaskSteps record;
  structs::Task taskDef;
  std::size_t groupSteps = 0;  // the number of the group's tasks
  std::string runningFolder;
  std::shared_ptr<RunningScript> script;  // registered from before the slot wait until the outcome is stored
};

// The part of a step before its script: the rows, the statuses, the inputs and the running folder.
// Returns the script to run, or nullopt when the run ends here.
std::optional<ReadyScript> prepareStep(Runtime& rt, const RunGroupTaskArgs& args) {
  // A read that fails is no "no such group task": it is tried again like the writes, so the step after
  // one whose outcome waited for the database runs once the database is back.
  auto task = RetryWhileUnreachable(
      rt, logger::Sprintf("the start of step %d of groupTaskId %s", args.Step, args.GroupTaskId),
      [&](int) { return database::First<database::GroupTasks>(rt.db, "`id` = ?", {args.GroupTaskId}); });
  if (!task) {
    // The id forms paths on disk: only ids of stored group tasks are run.
    if (task.error().notFound()) {
      logger::Error("Refused step run of groupTaskId %s: no such group task", args.GroupTaskId);
    } else {
      logger::Error("Refused step run of groupTaskId %s: %s", args.GroupTaskId, task.error().message);
    }
    return std::nullopt;
  }

  const structs::Group group = GetCategoryGroupTaskByCategoryAndGroupId(rt.categories, args.Category, args.GroupId);
  const bool defined = !group.Id.empty() && args.Step >= 1 && args.Step <= group.Tasks.size();

  database::GroupTaskSteps record;
  record.Status = GroupTasksStatusRunning;
  record.GroupTasksId = args.GroupTaskId;
  record.CreatorUserId = args.CreatorUserId;
  record.Step = args.Step;
  record.Inputs = args.TaskInputs;
  record.StartedAt = rt.clock.now();

  if (args.StartType == RunGroupTaskStartTypeTryAgain || args.StartType == RunGroupTaskStartTypeUndo) {
    record.Id = args.TaskStepId;
    if (!storeStep(rt, args, record)) {
      failTaskAfterLostWrite(rt, args);
      return std::nullopt;
    }
  } else {
    record.Id = utils::NewUuid();
    auto insertOnce = [&](int attempt) -> base::Result<> {
      auto done = database::Insert(rt.db, record);
      // A try whose connection broke after sending may have stored the row: the id is new, so a later
      // try that meets it has found its own.
      if (!done && attempt > 1 && done.error().code == kErrorDuplicateEntry) return {};
      return done;
    };
    auto inserted = RetryWhileUnreachable(
        rt, logger::Sprintf("step %s of groupTaskId %s", record.Id, args.GroupTaskId), insertOnce);
    if (!inserted) {
      // A step that is not stored is not announced and not run: its outcome could not be kept.
      logger::Error("Failed to insert step %d of groupTaskId %s: %s", args.Step, args.GroupTaskId,
                    inserted.error().message);
      failTaskAfterLostWrite(rt, args);
      return std::nullopt;
    }
    rt.outbox.BroadcastMessageToTopic(topicOf(args.Category), utils::SentCmdNewGroupTaskStep,
                                      database::ToJson(record));
  }

  if (!defined) {
    // Nothing to run: no process, no folder. The step and the task show failed with the reason, so
    // the page shows an outcome instead of a task that runs forever.
    const std::string why = group.Id.empty()
                                ? logger::Sprintf("Group %s of category %s is not loaded", args.GroupId, args.Category)
                                : logger::Sprintf("Group %s has no step %d", args.GroupId, args.Step);
    logger::Error("No task definition for step %d of groupTaskId %s: %s", args.Step, args.GroupTaskId, why);
    record.Status = GroupTasksStatusFailed;
    CountStepRun(record.Status);
    record.Log = why;
    record.EndedAt = rt.clock.now();
    // Failing to store the step's failure changes nothing here: the task is marked failed next anyway.
    if (storeStep(rt, args, record))
      logger::AddGroupTasksLog("Step %s of groupTaskId %s status set to %s", record.Id, args.GroupTaskId, "failed");
    if (setTaskStatus(rt, args, GroupTasksStatusFailed))
      logger::AddGroupTasksLog("GroupTaskId %s status set to %s", args.GroupTaskId, "failed");
    return std::nullopt;
  }
  const structs::Task& taskDef = group.Tasks[args.Step - 1];

  database::GroupTasks changes;
  changes.Status = GroupTasksStatusRunning;
  auto stored = storeTask(rt, args, changes);
  if (!stored) {
    // The task row could not be marked running (or read back): its script is not started on a task
    // whose state the page cannot follow.
    failTaskAfterLostWrite(rt, args);
    return std::nullopt;
  }

  const std::string globalInputs = !args.GlobalInputs.empty() ? args.GlobalInputs : stored->GlobalInputs;
  if (auto readable = globalInputsReadable(globalInputs); !readable)
    logger::Error("err unmarshalling global inputs %s", readable.error().message);

  logger::Debug("script path %s", taskDef.ScriptPath);

  if (!taskDef.Parameters.empty() && args.TaskInputs.empty()) {
    // The task's status goes first, as the page expects; when either write fails the console errors
    // say so and the step waits as stored.
    (void)setTaskStatus(rt, args, GroupTasksStatusInputRequired);
    record.Status = GroupTasksStatusInputRequired;
    CountStepRun(record.Status);
    if (storeStep(rt, args, record))
      logger::AddGroupTasksLog("Step %s of groupTaskId %s status set to %s", record.Id, args.GroupTaskId,
                               "input required");
    return std::nullopt;
  }

  const std::string runningFolder = config::Cfg.FolderPaths.GroupTasksRunningTasks + args.GroupTaskId;
  std::error_code ec;
  if (!fs::exists(runningFolder, ec)) {
    fs::create_directory(runningFolder, ec);
    if (ec) {
      logger::Error("Error creating running tasks folder %s", ec.message());
    } else {
      fs::permissions(runningFolder, fs::perms::all, fs::perm_options::replace, ec);
    }
    copyGroupScripts(config::Cfg.FolderPaths.GroupTasksGroups + args.GroupId, runningFolder);
  }
  return ReadyScript{args, std::move(record), taskDef, group.Tasks.size(), runningFolder};
}

// The script of a ready step, holding `slot` until it ends, and everything after it: the outcome, the
// files, the rows and what comes next. Returns the arguments of the following step when the run goes
// on, nullopt when it ends.
std::optional<RunGroupTaskArgs> runScript(Runtime& rt, ReadyScript& ready, ScriptSlots::Slot slot) {
  const RunGroupTaskArgs& args = ready.args;
  database::GroupTaskSteps& record = ready.record;
  const structs::Task& taskDef = ready.taskDef;

  // The output lives in memory while the script runs: subscribers get what is new as it comes, and
  // readers of the task's steps see it as the running step's Log. Only the final Log is stored.
  LiveOutputs::Running live = rt.live.add({args.Category, args.GroupTaskId, record.Id, args.Step});
  StepOutput& output = live.output();
  platform::process::Command command{
      "python3", ScriptArguments(taskDef.ScriptPath, args.TaskInputs, args.StartType), ready.runningFolder + "/",
      kScriptNiceness};
  RunningScript& script = *ready.script;
  const std::string groupFile =
      config::Cfg.FolderPaths.GroupTasksRunningTasks + args.GroupTaskId + std::string(kProcessGroupSuffix);
  command.onStart = [&](int processGroup) {
    recordProcessGroup(groupFile, processGroup);
    script.started(rt, processGroup);
  };
  std::optional<base::Result<platform::process::Exit>> ran;
  {
    // A script stopped before it started (the server is stopping, or a cancel came while it waited for
    // a slot) is not started at all.
    std::jthread watchdog;
    const double limit = taskDef.TimeLimitSeconds > 0 ? taskDef.TimeLimitSeconds
                                                       : config::Cfg.GroupTasksStepTimeLimitSeconds;
    if (!script.reason()) {
      if (limit > 0) watchdog = startWatchdog(rt, args.GroupTaskId, limit);
      ran = rt.processes.run(command, output);
    }
    script.ended();
  }
  slot.release();  // the script has ended: the next waiting one may start
  output.finish();
  std::error_code removed;
  fs::remove(groupFile, removed);

  const std::optional<StopReason> stopped = script.close();
  if (stopped) {
    record.Status = stopped->status;
    logger::AddGroupTasksLog("Step %s of groupTaskId %s status set to %s", record.Id, args.GroupTaskId,
                             stopped->status == GroupTasksStatusCanceled ? "canceled" : "failed");
  } else if (!ran || !*ran || (*ran)->exitCode != 0) {
    std::string error;
    if (ran && *ran) {
      logger::Error("exit code %d", (*ran)->exitCode);
      output.write("\nExit code: " + std::to_string((*ran)->exitCode));
      error = (*ran)->signaled ? "signal: the process was killed" : "exit status " + std::to_string((*ran)->exitCode);
    } else if (ran) {
      error = ran->error().message;
    }
    logger::Error("error exec command %s", error);
    record.Status = GroupTasksStatusFailed;
    logger::AddGroupTasksLog("Step %s of groupTaskId %s status set to %s", record.Id, args.GroupTaskId, "failed");
  } else {
    record.Status = GroupTasksStatusFinished;
    logger::AddGroupTasksLog("Step %s of groupTaskId %s status set to %s", record.Id, args.GroupTaskId, "finished");
  }
  CountStepRun(record.Status);

  // The output is stored, never echoed: a script may print far more than a console should carry.
  logger::Debug("Step %s of groupTaskId %s printed %d bytes", record.Id, args.GroupTaskId, output.receivedBytes());
  record.Log = stopped ? AppendStepLine(output.text(), stopped->line) : output.text();
  record.EndedAt = rt.clock.now();

  if (args.StartType != RunGroupTaskStartTypeUndo) {
    const auto files = captureFiles(ready.runningFolder, args.GroupTaskId);
    if (!files.empty()) {
      nlohmann::ordered_json list = nlohmann::ordered_json::array();
      for (const auto& f : files) list.push_back(structs::ToJson(f));
      if (auto text = utils::MarshalJson(list); !text.empty()) {
        record.Files = text;
      } else {
        logger::Error("Failed to marshal task files %s", "encoding failed");
      }
    }
  }

  // The last live output goes before the step's final update message.
  live.finish();
  // The outcome waits in `record` while the database is away: it is announced once it is stored.
  if (!storeStep(rt, args, record)) {
    // The step's outcome is not stored: it is not announced, and the run does not go on as if the
    // step had ended.
    failTaskAfterLostWrite(rt, args);
    return std::nullopt;
  }

  if (record.Status == GroupTasksStatusCanceled) {
    database::GroupTasks changes;
    changes.Status = GroupTasksStatusCanceled;
    changes.EndedAt = record.EndedAt;
    if (storeTask(rt, args, changes))
      logger::AddGroupTasksLog("GroupTaskId %s status set to %s", args.GroupTaskId, "canceled");
    rt.locks.ReleaseGroupTask(args.GroupTaskId);
    return std::nullopt;
  }
  if (record.Status == GroupTasksStatusFailed) {
    if (setTaskStatus(rt, args, GroupTasksStatusFailed))
      logger::AddGroupTasksLog("GroupTaskId %s status set to %s", args.GroupTaskId, "failed");
    return std::nullopt;
  }
  if (taskDef.OnFinish == "pause") {
    std::uint8_t status;
    const char* word;
    if (args.StartType == RunGroupTaskStartTypeUndo) {
      record.Inputs = " ";
      record.Files = " ";
      status = GroupTasksStatusUndoEnded;
      word = "Undo ended";
    } else {
      status = GroupTasksStatusPaused;
      word = "paused";
    }
    logger::AddGroupTasksLog("GroupTaskId %s status set to %s", args.GroupTaskId, word);
    logger::AddGroupTasksLog("Step %s of groupTaskId %s status set to %s", record.Id, args.GroupTaskId, word);
    record.Status = status;
    // The run ends here either way; a failed write leaves its console error and the step as stored.
    (void)storeStep(rt, args, record);
    (void)setTaskStatus(rt, args, status);
    return std::nullopt;
  }
  if (args.Step < ready.groupSteps) {
    database::GroupTasks next;
    next.CurrentTasksStep = static_cast<std::uint8_t>(args.Step + 1);
    if (!storeTask(rt, args, next)) {
      failTaskAfterLostWrite(rt, args);
      return std::nullopt;
    }
    logger::AddGroupTasksLog("System has started step %s of groupTaskId %s", args.Step + 1, args.GroupTaskId);
    RunGroupTaskArgs following;
    following.CreatorUserId = args.CreatorUserId;
    following.StartType = RunGroupTaskStartTypeNormal;
    following.GroupTaskId = args.GroupTaskId;
    following.Category = args.Category;
    following.GroupId = args.GroupId;
    following.Step = static_cast<std::uint8_t>(args.Step + 1);
    following.GlobalInputs = args.GlobalInputs;
    return following;
  }
  groupTaskFinished(rt, args.GroupTaskId, args.Category, TaskWrite::kUntilStored);
  return std::nullopt;
}

// One run from its claim to its end. It is destroyed when the run ends, on whichever thread ran its
// last part: the claim goes first, then a caller waiting for the end is told.
class RunState {
 public:
  RunState(RunClaim claim, std::function<void()> onEnd) : onEnd_(std::move(onEnd)) {
    claim_.emplace(std::move(claim));
  }
  RunState(const RunState&) = delete;
  RunState& operator=(const RunState&) = delete;
  ~RunState() {
    claim_.reset();
    if (onEnd_) onEnd_();
  }

 private:
  std::optional<RunClaim> claim_;
  std::function<void()> onEnd_;
};

// Runs the steps of `args` on: the part before each script on the calling thread, the script and what
// follows it as a job of the script slots, which goes on with the next step in the same way.
void continueRun(Runtime& rt, std::unique_ptr<RunState> run, const RunGroupTaskArgs& args) {
  std::optional<ReadyScript> ready;
  try {
    ready = prepareStep(rt, args);
  } catch (const std::exception& e) {
    logger::Error("Step run of groupTaskId %s stopped: %s", args.GroupTaskId, e.what());
  }
  if (!ready) return;
  ready->script = RegisterScript(rt, args.GroupTaskId);
  rt.scripts.submit([&rt, run = std::move(run), ready = std::move(*ready)](ScriptSlots::Slot slot) mutable {
    std::optional<RunGroupTaskArgs> next;
    try {
      next = runScript(rt, ready, std::move(slot));
    } catch (const std::exception& e) {
      logger::Error("Step run of groupTaskId %s stopped: %s", ready.args.GroupTaskId, e.what());
    }
    // Once the outcome is stored (or the run stopped): a stop that waits for this step may return.
    UnregisterScript(ready.args.GroupTaskId, ready.script);
    if (next) continueRun(rt, std::move(run), *next);
  });
}

}  // namespace

RunClaim::RunClaim(std::string groupTaskId) : id_(std::move(groupTaskId)) {
  std::lock_guard guard(runsMu);
  held_ = runsUnderWay.insert(id_).second;
}

RunClaim::RunClaim(RunClaim&& other) noexcept : id_(std::move(other.id_)), held_(other.held_) { other.held_ = false; }

RunClaim::~RunClaim() {
  if (!held_) return;
  std::lock_guard guard(runsMu);
  runsUnderWay.erase(id_);
}

bool IsGroupTaskRunUnderWay(const std::string& groupTaskId) {
  std::lock_guard guard(runsMu);
  return runsUnderWay.contains(groupTaskId);
}

void StartClaimedRun(Runtime& rt, RunClaim claim, RunGroupTaskArgs args) {
  auto run = std::make_unique<RunState>(std::move(claim), nullptr);
  std::thread([&rt, run = std::move(run), args = std::move(args)]() mutable {
    continueRun(rt, std::move(run), args);
  }).detach();
}

void StartRunGroupTask(Runtime& rt, RunGroupTaskArgs args) {
  RunClaim claim(args.GroupTaskId);
  if (!claim.held()) {
    logger::Error("Refused step run of groupTaskId %s: a step run is under way", args.GroupTaskId);
    return;
  }
  StartClaimedRun(rt, std::move(claim), std::move(args));
}

void RunGroupTask(Runtime& rt, RunGroupTaskArgs args) {
  RunClaim claim(args.GroupTaskId);
  if (!claim.held()) {
    logger::Error("Refused step run of groupTaskId %s: a step run is under way", args.GroupTaskId);
    return;
  }
  std::promise<void> ended;
  std::future<void> done = ended.get_future();
  continueRun(rt, std::make_unique<RunState>(std::move(claim), [&ended] { ended.set_value(); }), args);
  done.wait();
}

std::vector<std::string> ScriptArguments(const std::string& scriptPath, const std::string& taskInputs,
                                         std::uint8_t startType) {
  if (taskInputs.empty()) return {scriptPath};
  if (startType == RunGroupTaskStartTypeUndo) return {scriptPath, taskInputs, "--undo"};
  return {scriptPath, taskInputs};
}

}  // namespace grouptasks
