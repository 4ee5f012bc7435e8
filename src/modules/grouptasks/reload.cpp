/*
 * Brings the cached categories and groups in line with the groups folder on disk and tells the
 * clients what changed. One operation rereads a single category; another compares category names
 * with the folder's entries, drops categories that no longer have one and reads folders that are
 * new. The third refreshes the master role's permissions from the cache and broadcasts the
 * results, so it has to run after the cache has been updated. The folder is listed before the
 * cache is touched, so an unreadable groups folder leaves the cache as it was.
 */
#include "modules/grouptasks/reload.hpp"

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "modules/cache/categorygroup.hpp"
#include "modules/config/config.hpp"
#include "modules/grouptasks/grouptasks.hpp"
#include "modules/logger/logger.hpp"
#include "modules/queries/queries.hpp"
#include "modules/systempermissions/systempermissions.hpp"
#include "base/protocol.hpp"
#include "modules/receivers/receivers.hpp"

namespace grouptasks {
namespace {

using Json = nlohmann::ordered_json;

// A list of names as the clients expect it: null when empty.
Json nameList(const std::vector<std::string>& names) {
  // An empty vector would otherwise be serialized as [] instead of null.
  if (names.empty()) return nullptr;
  return Json(names);
}

// Takes the group by value and empties it into the cache; a caller that still needs the group has
// to copy it first.
void addToCache(cache::CategoryGroups& categories, structs::Group group) {
  categories.AddCategoryGroup(std::move(group.Category), std::move(group.Id), std::move(group.Name),
                              std::move(group.GlobalInputs), std::move(group.Tasks));
}

bool inCache(const cache::CategoryGroups& categories, const structs::Group& group) {
  const auto entry = categories.GetCategoryGroupByCategory(group.Category);
  return std::any_of(entry.Groups.begin(), entry.Groups.end(),
                     [&](const structs::Group& g) { return g.Id == group.Id; });
}

}  // namespace

void ReloadCategoryGroups(Runtime& rt, const std::string& category) {
  const std::string& groupsFolder = config::Cfg.FolderPaths.GroupTasksGroups;
  auto listing = ListFolder(groupsFolder);
  if (!listing) {
    logger::Error("Failed to reload group tasks of category %s, error: %s", category, listing.error().message);
    return;
  }

  // Cleared before the walk, which adds the groups again; groups whose folders have disappeared
  // are dropped this way.
  rt.categories.RemoveAllCategoryGroupsByCategory(category);

  structs::List<structs::Group> found;
  found.present = true;
  const bool complete = WalkGroupFolders(groupsFolder, *listing, [&](structs::Group group) {
    if (group.Category != category) return;
    // Copied before the next line moves the group into the cache; in the opposite order the
    // message would carry an emptied group.
    found.push_back(group);
    addToCache(rt.categories, std::move(group));
  });
  // After a broken-off walk, an empty list does not prove that the category is gone. Going on
  // could remove its permissions although its groups still exist, so nothing is sent.
  if (!complete) return;

  const std::string topic = "/group-tasks/" + category;
  if (!found.empty()) {
    rt.outbox.BroadcastMessageToTopic(topic, utils::SentCmdGroupTasksReloaded,
                                      Json{{"Category", category}, {"CategoryGroups", structs::ToJson(found)}});
    return;
  }

  // Reached only when a complete walk found no group of this category. The message then uses
  // RemovedCategory in place of Category, which lets clients tell a removal from a reload.
  const auto removed = systempermissions::RemoveDynamicGroupTasksPermissionsByCategory(category);
  rt.outbox.BroadcastMessageToTopic(topic, utils::SentCmdGroupTasksReloaded,
                                    Json{{"RemovedCategory", category}, {"RemovedPermissions", nameList(removed)}});
}

base::Result<> CheckWhichCategoriesAreAvailable(Runtime& rt) {
  const std::string& groupsFolder = config::Cfg.FolderPaths.GroupTasksGroups;
  auto listing = ListFolder(groupsFolder);
  if (!listing) {
    logger::Error("Error reading group tasks groups folder %s", listing.error().message);
    return base::Fail(listing.error());
  }

  const auto named = [&](const std::string& name) {
    return std::any_of(listing->begin(), listing->end(), [&](const FolderEntry& e) { return e.name == name; });
  };
  for (const auto& entry : rt.categories.GetCategoryGroups()) {
    if (!named(entry.Category)) rt.categories.RemoveCategory(entry.Category);
  }

  // Folders are compared with the categories left after the removal, not with those this loop adds.
  std::set<std::string> kept;
  // If folder "a" holds a group of category "b", adding it does not make the loop skip folder "b",
  // because this set is not updated on the way.
  for (const auto& entry : rt.categories.GetCategoryGroups()) kept.insert(entry.Category);

  for (const auto& entry : *listing) {
    if (!entry.isFolder || kept.contains(entry.name)) continue;
    auto group = ReadGroupFolder(groupsFolder, entry.name);
    if (!group) {
      if (group.error().kind == GroupReadFailure::Kind::ListFolder) {
        logger::Error("Error reading group tasks groups folder %s", group.error().text);
      } else {
        logger::Error("Failed to read file content, error: %s", group.error().text);
      }
      // Stops at the first unreadable folder. Cache changes made up to here stay, and the master
      // role step below is not reached.
      return base::Fail(base::ErrorKind::Internal, group.error().text);
    }
    // A group already in the cache under its category (its category kept a folder of its own name)
    // is not added a second time.
    if (*group && !inCache(rt.categories, **group)) addToCache(rt.categories, std::move(**group));
  }

  // Runs last so that it sees the cache with both removals and additions applied.
  systempermissions::HandleMasterRolePermissions(rt.categories);
  return {};
}

void HandleCheckWhichCategoriesAreAvailable(Runtime& rt) {
  // Called before the permissions are read, so that the query returns them as this call leaves
  // them.
  const std::string masterRoleId = systempermissions::HandleMasterRolePermissions(rt.categories);
  const auto permissions = queries::GetPermissionsByRoleId(masterRoleId);
  const int cmd = utils::SentCmdAdminAreaManageCheckedForAvailableCategories;

  // The two messages that carry the master role's permissions are not sent when those cannot be read:
  // an empty list would take every right from the pages that receive it.
  if (!permissions) {
    logger::Error("Failed to read the permissions of the master role %s: %s", masterRoleId,
                  permissions.error().message);
  } else {
    receivers::SendMessageToUsersByRoleId(rt.db, rt.outbox, masterRoleId, cmd,
                                          Json{{"UserPermissions", nameList(*permissions)}});
  }
  rt.outbox.BroadcastMessageToTopic("/admin-area/manage", cmd, nullptr);
  // Goes to all clients whether or not the permissions could be read, since the category names
  // come from the cache. The messages here share one command number and differ in their body keys.
  rt.outbox.BroadcastMessage(cmd, Json{{"AvailableCategories", nameList(rt.categories.GetAvailableCategories())}});
  if (permissions) {
    rt.outbox.BroadcastMessageToTopic(
        "/admin-area/roles", cmd,
        Json{{"MasterRoleId", masterRoleId}, {"MasterRolePermissions", nameList(*permissions)}});
  }
}

}  // namespace grouptasks
