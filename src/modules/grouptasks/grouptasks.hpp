#pragma once
// Group tasks: loading the group definitions into the category cache, and (in the other files of this
// module) the lifecycle and the steps of group tasks.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "modules/cache/categorygroup.hpp"
#include "modules/structs/groups.hpp"

namespace grouptasks {

// ---- Loading the group definitions ---------------------------------------------------------------
//
// Layout: every folder directly below the groups folder that holds a file named exactly "index.json"
// is one group; the folder name is its id. Folders are read in ascending byte order of their names.

struct FolderEntry {
  std::string name;
  bool isFolder = false;  // a real folder; a symbolic link is never a folder here
};

// The entries of `folder`, sorted by name in byte order. Fails (kind NotFound when it does not exist,
// else Internal) with the error text, e.g. "open ./groups: no such file or directory".
base::Result<std::vector<FolderEntry>> ListFolder(const std::string& folder);

struct GroupReadFailure {
  enum class Kind { ListFolder, ReadIndex };
  Kind kind;
  std::string text;  // the error text, e.g. "open ./groups/a/index.json: permission denied"
};

// Reads the group in `groupsFolder` + `folderName`: the parsed index.json with Id set to the folder
// name, nullopt when the folder holds no "index.json", or what failed. Logs only the console error of a
// task "timeout" that is not a number greater than 0 (that task gets no limit).
std::expected<std::optional<structs::Group>, GroupReadFailure> ReadGroupFolder(const std::string& groupsFolder,
                                                                               const std::string& folderName);

// Reads the group folders of `listing` (a listing of `groupsFolder`) in order and hands each group to
// `onGroup`. A folder or an index.json that cannot be read writes its console error and stops the
// walk: groups handed over so far stay handed over. Returns true when every folder was read.
bool WalkGroupFolders(const std::string& groupsFolder, const std::vector<FolderEntry>& listing,
                      const std::function<void(structs::Group)>& onGroup);

// Loads every group of `groupsFolder` into `categories`. Fails (with the error text, cache unchanged)
// only when the groups folder itself cannot be listed; a later failure stops the loading with its
// console error and counts as done.
base::Result<> LoadCategoryGroups(cache::CategoryGroups& categories, const std::string& groupsFolder);

// Start-up: LoadCategoryGroups(categories, Cfg.FolderPaths.GroupTasksGroups). When the groups folder
// cannot be listed it writes the error to the console and ends the process with status 2.
void InitLoadCategoryGroups(cache::CategoryGroups& categories);

}  // namespace grouptasks
