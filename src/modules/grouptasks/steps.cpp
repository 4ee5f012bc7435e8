// The run of a step: its row, the running folder with the group's scripts, the python3 child process,
// the produced files, and the moving on to the next step.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>

#include "modules/config/config.hpp"
#include "modules/database/database.hpp"
#include "modules/grouptasks/lifecycle.hpp"
#include "modules/grouptasks/runguard.hpp"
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

constexpr std::size_t kLogColumnMaxBytes = 65535;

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
// one at any file the server may read and have it published. Returns the error text of the first
// entry that could not be read (the walk stops there), or an empty string.
std::string walkLexical(const fs::path& root, const std::string& rel,
                        const std::function<void(const fs::path& path, const std::string& rel)>& onFile) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(root / rel, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  if (ec) return (root / rel).string() + ": " + ec.message();
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename().string() < b.path().filename().string(); });
  for (const auto& entry : entries) {
    const std::string name = entry.path().filename().string();
    const std::string childRel = rel.empty() ? name : rel + "/" + name;
    const auto status = entry.symlink_status(ec);
    if (ec) return entry.path().string() + ": " + ec.message();
    if (fs::is_directory(status)) {
      if (auto err = walkLexical(root, childRel, onFile); !err.empty()) return err;
    } else if (fs::is_regular_file(status)) {
      onFile(entry.path(), childRel);
    }
  }
  return "";
}

std::optional<std::string> readFile(const fs::path& path, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = path.string() + ": cannot open";
    return std::nullopt;
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) {
    error = path.string() + ": read error";
    return std::nullopt;
  }
  return ss.str();
}

bool writeFile(const fs::path& path, const std::string& content, std::string& error) {
  std::FILE* f = std::fopen(path.c_str(), "wb");  // created rw-r--r-- under the usual umask 022
  if (!f) {
    error = path.string() + ": cannot create";
    return false;
  }
  const bool ok = std::fwrite(content.data(), 1, content.size(), f) == content.size();
  const bool closed = std::fclose(f) == 0;
  if (!ok || !closed) error = path.string() + ": write error";
  if (ok && closed) fs::permissions(path, fs::perms(0644), fs::perm_options::replace);
  return ok && closed;
}

// Copies every ".py" file of the group's folder tree flat into the running folder.
void copyGroupScripts(const std::string& groupFolder, const std::string& runningFolder) {
  auto err = walkLexical(groupFolder, "", [&](const fs::path& path, const std::string&) {
    if (path.extension() != ".py") return;
    std::string error;
    auto content = readFile(path, error);
    if (!content) logger::Error("Error reading file %s", error);
    if (!writeFile(fs::path(runningFolder) / path.filename(), content.value_or(""), error))
      logger::Error("Error writing file %s", error);
  });
  if (!err.empty()) {
    logger::Error("Error walk %s", err);
    logger::Error("Failed to walk through task folder %s", err);
  }
}

// Moves the files a script left in the running folder to oldFiles and the public task folder. Returns
// the records of the moved files, in walk order.
std::vector<structs::GroupTaskStepFile> captureFiles(const std::string& runningFolder, const std::string& groupTaskId) {
  std::vector<FoundFile> found;
  auto err = walkLexical(runningFolder, "", [&](const fs::path& path, const std::string& rel) {
    if (path.extension() == ".py") return;
    if (("/" + rel).find("/oldFiles/") != std::string::npos) return;
    found.push_back({path.string(), path.filename().string()});
  });
  if (!err.empty()) {
    logger::Error("Error walk %s", err);
    logger::Error("Failed look for created files %s", err);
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
    std::string error;
    auto content = readFile(file.path, error);
    if (!content) logger::Error("Error reading file %s", error);
    if (!writeFile(oldFiles + "/" + file.baseName, content.value_or(""), error))
      logger::Error("Error writing file %s", error);
    const std::string systemName = utils::NewUuid() + extensionOf(file.baseName);
    if (!writeFile(publicFolder + "/" + systemName, content.value_or(""), error))
      logger::Error("Error writing file %s", error);
    fs::remove(file.path, ec);
    if (ec) logger::Error("Failed to delete created file by task %s", ec.message());
    files.push_back({structs::ToValidUtf8(file.baseName), systemName});
  }
  return files;
}

// Go's json.Unmarshal of the global inputs into a list of {parameterName, value} strings: only the
// outcome matters here (the values are not used further).
bool globalInputsReadable(const std::string& text, std::string& error) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) {
    error = "invalid JSON";
    return false;
  }
  if (j.is_null()) return true;
  if (!j.is_array()) {
    error = "cannot unmarshal " + std::string(j.type_name()) + " into a list of global inputs";
    return false;
  }
  for (const auto& item : j) {
    if (item.is_null()) continue;
    if (!item.is_object()) {
      error = "cannot unmarshal " + std::string(item.type_name()) + " into a global input";
      return false;
    }
    for (const char* key : {"parameterName", "value"}) {
      auto it = item.find(key);
      if (it != item.end() && !it->is_string() && !it->is_null()) {
        error = std::string("cannot unmarshal ") + it->type_name() + " into the string " + key;
        return false;
      }
    }
  }
  return true;
}

void setTaskStatus(socketclients::Outbox& outbox, const RunGroupTaskArgs& args, std::uint8_t status) {
  database::GroupTasks changes;
  changes.Status = status;
  updateGroupTask(outbox, args.GroupTaskId, args.Category, changes);
}

// One step. Returns the arguments of the following step when the run goes on, nullopt when it ends.
std::optional<RunGroupTaskArgs> runStep(socketclients::Outbox& outbox, const RunGroupTaskArgs& args) {
  auto task = database::First<database::GroupTasks>(database::DB(), "`id` = ?", {args.GroupTaskId});
  if (!task) {
    // The id forms paths on disk: only ids of stored group tasks are run.
    logger::Error("Refused step run of groupTaskId %s: no such group task", args.GroupTaskId);
    return std::nullopt;
  }

  const structs::Group group = GetCategoryGroupTaskByCategoryAndGroupId(args.Category, args.GroupId);
  const bool defined = !group.Id.empty() && args.Step >= 1 && args.Step <= group.Tasks.size();

  database::GroupTaskSteps record;
  record.Status = GroupTasksStatusRunning;
  record.GroupTasksId = args.GroupTaskId;
  record.CreatorUserId = args.CreatorUserId;
  record.Step = args.Step;
  record.Inputs = args.TaskInputs;
  record.StartedAt = structs::Now();

  if (args.StartType == RunGroupTaskStartTypeTryAgain || args.StartType == RunGroupTaskStartTypeUndo) {
    record.Id = args.TaskStepId;
    updateGroupTaskSteps(outbox, args.Category, record);
  } else {
    record.Id = utils::NewUuid();
    (void)database::Insert(database::DB(), record);
    outbox.BroadcastMessageToTopic(topicOf(args.Category), utils::SentCmdNewGroupTaskStep,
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
    record.Log = why;
    record.EndedAt = structs::Now();
    updateGroupTaskSteps(outbox, args.Category, record);
    logger::AddGroupTasksLog("Step %s of groupTaskId %s status set to %s", record.Id, args.GroupTaskId, "failed");
    setTaskStatus(outbox, args, GroupTasksStatusFailed);
    logger::AddGroupTasksLog("GroupTaskId %s status set to %s", args.GroupTaskId, "failed");
    return std::nullopt;
  }
  const structs::Task& taskDef = group.Tasks[args.Step - 1];

  database::GroupTasks changes;
  changes.Status = GroupTasksStatusRunning;
  const database::GroupTasks stored = updateGroupTask(outbox, args.GroupTaskId, args.Category, changes);

  const std::string globalInputs = !args.GlobalInputs.empty() ? args.GlobalInputs : stored.GlobalInputs;
  if (std::string error; !globalInputsReadable(globalInputs, error))
    logger::Error("err unmarshalling global inputs %s", error);

  logger::Debug("script path %s", taskDef.ScriptPath);

  if (!taskDef.Parameters.empty() && args.TaskInputs.empty()) {
    setTaskStatus(outbox, args, GroupTasksStatusInputRequired);
    record.Status = GroupTasksStatusInputRequired;
    updateGroupTaskSteps(outbox, args.Category, record);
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

  const auto result = platform::process::Run(
      "python3", ScriptArguments(taskDef.ScriptPath, args.TaskInputs, args.StartType), runningFolder + "/");
  std::string output = result.output;
  if (!result.started || result.exitCode != 0) {
    std::string error = result.error;
    if (result.started) {
      logger::Error("exit code %d", result.exitCode);
      output += "\nExit code: " + std::to_string(result.exitCode);
      error = result.signaled ? "signal: the process was killed" : "exit status " + std::to_string(result.exitCode);
    }
    logger::Error("error exec command %s", error);
    record.Status = GroupTasksStatusFailed;
    logger::AddGroupTasksLog("Step %s of groupTaskId %s status set to %s", record.Id, args.GroupTaskId, "failed");
  } else {
    record.Status = GroupTasksStatusFinished;
    logger::AddGroupTasksLog("Step %s of groupTaskId %s status set to %s", record.Id, args.GroupTaskId, "finished");
  }

  std::cout << output << '\n' << std::flush;
  record.Log = FitStepLog(output);
  record.EndedAt = structs::Now();

  if (args.StartType != RunGroupTaskStartTypeUndo) {
    const auto files = captureFiles(runningFolder, args.GroupTaskId);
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

  updateGroupTaskSteps(outbox, args.Category, record);

  if (record.Status == GroupTasksStatusFailed) {
    setTaskStatus(outbox, args, GroupTasksStatusFailed);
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
    updateGroupTaskSteps(outbox, args.Category, record);
    setTaskStatus(outbox, args, status);
    return std::nullopt;
  }
  if (args.Step < group.Tasks.size()) {
    database::GroupTasks next;
    next.CurrentTasksStep = static_cast<std::uint8_t>(args.Step + 1);
    updateGroupTask(outbox, args.GroupTaskId, args.Category, next);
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
  groupTaskFinished(outbox, args.GroupTaskId, args.Category);
  return std::nullopt;
}

// The steps of one claimed run, one after the other on the calling thread.
void runClaimed(socketclients::Outbox& outbox, RunGroupTaskArgs args) {
  std::optional<RunGroupTaskArgs> next = std::move(args);
  while (next) {
    const std::string id = next->GroupTaskId;
    try {
      next = runStep(outbox, *next);
    } catch (const std::exception& e) {
      logger::Error("Step run of groupTaskId %s stopped: %s", id, e.what());
      next.reset();
    }
  }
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

void StartClaimedRun(socketclients::Outbox& outbox, RunClaim claim, RunGroupTaskArgs args) {
  std::thread([&outbox, claim = std::move(claim), args = std::move(args)]() mutable {
    runClaimed(outbox, std::move(args));
  }).detach();
}

void StartRunGroupTask(socketclients::Outbox& outbox, RunGroupTaskArgs args) {
  RunClaim claim(args.GroupTaskId);
  if (!claim.held()) {
    logger::Error("Refused step run of groupTaskId %s: a step run is under way", args.GroupTaskId);
    return;
  }
  StartClaimedRun(outbox, std::move(claim), std::move(args));
}

void RunGroupTask(socketclients::Outbox& outbox, RunGroupTaskArgs args) {
  RunClaim claim(args.GroupTaskId);
  if (!claim.held()) {
    logger::Error("Refused step run of groupTaskId %s: a step run is under way", args.GroupTaskId);
    return;
  }
  runClaimed(outbox, std::move(args));
}

std::vector<std::string> ScriptArguments(const std::string& scriptPath, const std::string& taskInputs,
                                         std::uint8_t startType) {
  if (taskInputs.empty()) return {scriptPath};
  if (startType == RunGroupTaskStartTypeUndo) return {scriptPath, taskInputs, "--undo"};
  return {scriptPath, taskInputs};
}

std::string FitStepLog(const std::string& output) {
  std::string valid = structs::ToValidUtf8(output);
  if (valid.size() <= kLogColumnMaxBytes) return valid;
  // Keep the end (where a failing script says why), prefixed by how much was dropped. The marker is
  // sized for the largest count first so the final text never passes the column's limit.
  auto marker = [](std::size_t cut) { return "[output cut: first " + std::to_string(cut) + " bytes dropped]\n"; };
  const std::size_t room = kLogColumnMaxBytes - marker(valid.size()).size();
  std::size_t start = valid.size() - room;
  while (start < valid.size() && (static_cast<unsigned char>(valid[start]) & 0xC0) == 0x80) ++start;
  return marker(start) + valid.substr(start);
}

}  // namespace grouptasks
