/*
 * Turns the folders on disk that describe groups into entries of the category cache.
 * InitLoadCategoryGroups passes the configured folder to LoadCategoryGroups, which lists it and
 * has WalkGroupFolders read the subfolders in the listing's order. ReadGroupFolder parses a
 * subfolder's index.json and then adds the time limits from the same text. Failures travel upwards
 * as values: one inside a subfolder is logged and ends the walk, while one listing the groups
 * folder itself ends the process.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "modules/cache/categorygroup.hpp"
#include "modules/config/config.hpp"
#include "modules/grouptasks/grouptasks.hpp"
#include "modules/logger/logger.hpp"

namespace grouptasks {
namespace {

// "open ./groups/a: no such file or directory": the operation, the path and the system's reason.
std::string errorText(std::string_view operation, const std::string& path, const std::error_code& ec) {
  std::string reason = ec.message();
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  return std::string(operation) + " " + path + ": " + reason;
}

// Call this directly after the failing system call, since any later call may overwrite errno.
std::error_code lastError() { return {errno, std::generic_category()}; }

base::Error fileError(std::string_view operation, const std::string& path, const std::error_code& ec) {
  return base::ErrnoError(ec.value(), errorText(operation, path, ec));
}

// Reads a whole regular file. Anything else (a folder, a pipe, a device) is refused without blocking.
base::Result<std::string> readRegularFile(const std::string& path) {
  // Without O_NONBLOCK, opening a pipe that has no writer would hang here. O_CLOEXEC keeps the
  // descriptor out of programs the process executes.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return base::Fail(fileError("open", path, lastError()));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved before close, which can set errno itself.
    const auto ec = lastError();
    ::close(fd);
    return base::Fail(fileError("stat", path, ec));
  }
  // A folder opens read-only without an error, so it has to be refused here. Checking the open
  // descriptor rather than the path means the file checked is the file read.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    const auto ec = S_ISDIR(st.st_mode) ? std::make_error_code(std::errc::is_a_directory)
                                        : std::make_error_code(std::errc::invalid_argument);
    return base::Fail(fileError("read", path, ec));
  }
  std::string content;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      // A signal arrived before any data was read; the read is simply tried again.
      if (errno == EINTR) continue;
      const auto ec = lastError();
      ::close(fd);
      return base::Fail(fileError("read", path, ec));
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

}  // namespace

base::Result<std::vector<FolderEntry>> ListFolder(const std::string& folder) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(fs::path(folder), ec);
  if (ec) return base::Fail(fileError("open", folder, ec));
  std::vector<FolderEntry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code statusEc;
    // Links are not followed, so a link to a folder counts as no folder, as does an entry whose
    // status cannot be read; WalkGroupFolders skips both.
    const auto status = it->symlink_status(statusEc);
    entries.push_back({it->path().filename().string(), !statusEc && fs::is_directory(status)});
  }
  // A failed increment also turns the iterator into the end iterator, which can end the loop
  // before its own check runs. Without this test a partial listing would pass as complete.
  if (ec) return base::Fail(fileError("readdirent", folder, ec));
  // Directory order is unspecified; sorting makes the load order repeatable. Names compare by
  // character, so "10" comes before "2".
  std::sort(entries.begin(), entries.end(),
            [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
  return entries;
}

namespace {

// Reads each task's "timeout" (a number of seconds greater than 0) into TimeLimitSeconds; any other
// value leaves the task without a limit and writes a console error with the value as written.
void readTimeLimits(const std::string& text, const std::string& folderName, structs::Group& group) {
  // Parsing with exceptions off yields a discarded value for malformed text, which is not an
  // object, so the function returns quietly.
  const auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return;
  const nlohmann::json* tasks = nullptr;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (base::iequals(it.key(), "tasks") && it->is_array()) tasks = &*it;
  }
  if (tasks == nullptr) return;
  // Limits are matched to tasks by position, so group.Tasks must be in the order of the JSON
  // array. The shorter of the two bounds the loop.
  for (std::size_t i = 0; i < tasks->size() && i < group.Tasks.size(); ++i) {
    const auto& task = (*tasks)[i];
    if (!task.is_object()) continue;
    for (auto it = task.begin(); it != task.end(); ++it) {
      if (!base::iequals(it.key(), "timeout")) continue;
      // 0.5 and 30 are accepted; 0, -5, null and the string "30" go to the error branch.
      if (it->is_number() && std::isfinite(it->get<double>()) && it->get<double>() > 0) {
        group.Tasks[i].TimeLimitSeconds = it->get<double>();
      } else {
        logger::Error("Group %s: invalid timeout %s", folderName,
                      it->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
      }
    }
  }
}

}  // namespace

// Has three outcomes: a failure, an empty optional for a folder without index.json, or the group.
// The names are joined without a separator, so groupsFolder must end with a slash.
std::expected<std::optional<structs::Group>, GroupReadFailure> ReadGroupFolder(const std::string& groupsFolder,
                                                                               const std::string& folderName) {
  auto files = ListFolder(groupsFolder + folderName);
  if (!files) return std::unexpected(GroupReadFailure{GroupReadFailure::Kind::ListFolder, files.error().message});
  const bool hasIndex = std::any_of(files->begin(), files->end(),
                                    [](const FolderEntry& file) { return file.name == "index.json"; });
  if (!hasIndex) return std::optional<structs::Group>();

  auto content = readRegularFile(groupsFolder + folderName + "/index.json");
  if (!content) return std::unexpected(GroupReadFailure{GroupReadFailure::Kind::ReadIndex, content.error().message});
  structs::Group group = structs::ParseGroup(*content);
  // The folder name replaces any Id that parsing set.
  group.Id = folderName;
  readTimeLimits(*content, folderName, group);
  return std::optional<structs::Group>(std::move(group));
}

// Stops at the first failure and returns false, but groups already handed over stay so: with
// folders a, b and c and an unreadable b, a is delivered and c is never read.
bool WalkGroupFolders(const std::string& groupsFolder, const std::vector<FolderEntry>& listing,
                      const std::function<void(structs::Group)>& onGroup) {
  for (const auto& entry : listing) {
    if (!entry.isFolder) continue;
    auto group = ReadGroupFolder(groupsFolder, entry.name);
    if (!group) {
      if (group.error().kind == GroupReadFailure::Kind::ListFolder) {
        logger::Error("Failed to read groups directory files, error: %s", group.error().text);
      } else {
        logger::Error("Failed to read file content, error: %s", group.error().text);
      }
      return false;
    }
    if (*group) onGroup(std::move(**group));
  }
  return true;
}

// Fails only when the groups folder itself cannot be listed, so success does not mean that every
// group was loaded.
base::Result<> LoadCategoryGroups(cache::CategoryGroups& categories, const std::string& groupsFolder) {
  auto listing = ListFolder(groupsFolder);
  if (!listing) return base::Fail(listing.error());
  // A group folder that cannot be read ends the walk with its console error; loading counts as done.
  (void)WalkGroupFolders(groupsFolder, *listing, [&categories](structs::Group group) {
    categories.AddCategoryGroup(std::move(group.Category), std::move(group.Id), std::move(group.Name),
                                std::move(group.GlobalInputs), std::move(group.Tasks));
  });
  return {};
}

void InitLoadCategoryGroups(cache::CategoryGroups& categories) {
  auto loaded = LoadCategoryGroups(categories, config::Cfg.FolderPaths.GroupTasksGroups);
  if (!loaded) {
    logger::Error("%s", loaded.error().message);
    std::exit(2);
  }
}

}  // namespace grouptasks
