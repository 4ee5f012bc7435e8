#include "modules/grouptasks/reload.hpp"

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "modules/cache/categorygroup.hpp"
#include "modules/config/config.hpp"
#include "modules/grouptasks/grouptasks.hpp"
#include "modules/grouptasks/packages.hpp"
#include "modules/logger/logger.hpp"
#include "modules/queries/queries.hpp"
#include "modules/systempermissions/systempermissions.hpp"
#include "base/protocol.hpp"
#include "socketclients/availablecategories.hpp"
#include "socketclients/socketclients.hpp"
#include "socketserver/hub.hpp"

namespace grouptasks {
namespace {

using Json = nlohmann::ordered_json;

// A list of names as the clients expect it: null when empty.
Json nameList(const std::vector<std::string>& names) {
  if (names.empty()) return nullptr;
  return Json(names);
}

void addToCache(structs::Group group) {
  cache::AddCategoryGroup(std::move(group.Category), std::move(group.Id), std::move(group.Name),
                          std::move(group.GlobalInputs), std::move(group.Tasks));
}

bool inCache(const structs::Group& group) {
  const auto entry = cache::GetCategoryGroupByCategory(group.Category);
  return std::any_of(entry.Groups.begin(), entry.Groups.end(),
                     [&](const structs::Group& g) { return g.Id == group.Id; });
}

void reloadGroupTasks(Runtime& rt, const socketserver::HubContext& ctx, const nlohmann::json& body) {
  const std::string category = socketserver::BodyString(body, "category").value_or("");
  socketclients::BroadcastMessageToUsersWithPermissionAndTopic(
      systempermissions::ConvertXYPermission("group_tasks.overview.XY.view", category), "/group-tasks/" + category,
      utils::SentCmdReloadingGroupTasks, Json(category));
  ReloadCategoryGroups(rt, category);
  logger::AddGroupTasksLog("User %s has reloaded group tasks config of category %s", ctx.userId, category);
}

void installPythonPackages(Runtime& rt, const socketserver::HubContext& ctx, const nlohmann::json& body) {
  const auto category = socketserver::BodyString(body, "category");
  const auto groupId = socketserver::BodyString(body, "groupId");
  if (!category || !groupId) return;
  InstallPythonPackages(rt, ctx.userId, *category, *groupId);
}

void installGlobalPythonPackages(Runtime& rt, const socketserver::HubContext& ctx, const nlohmann::json&) {
  InstallGlobalPythonPackages(rt, ctx.userId);
}

void checkWhichCategoriesAreAvailable(Runtime& rt, const socketserver::HubContext&, const nlohmann::json&) {
  if (auto checked = CheckWhichCategoriesAreAvailable(); !checked) {
    logger::Error("Check which categories are available failed: err %v", checked.error().message);
    return;
  }
  HandleCheckWhichCategoriesAreAvailable(rt);
}

// A hub handler that calls `handler` with `rt` in front.
template <class F>
socketserver::CommandHandler withRuntime(Runtime& rt, F handler) {
  return [&rt, handler](const socketserver::HubContext& ctx, const nlohmann::json& body) { handler(rt, ctx, body); };
}

}  // namespace

void ReloadCategoryGroups(Runtime& rt, const std::string& category) {
  const std::string& groupsFolder = config::Cfg.FolderPaths.GroupTasksGroups;
  auto listing = ListFolder(groupsFolder);
  if (!listing) {
    logger::Error("Failed to reload group tasks of category %s, error: %s", category, listing.error().message);
    return;
  }

  cache::RemoveAllCategoryGroupsByCategory(category);

  structs::List<structs::Group> found;
  found.present = true;
  const bool complete = WalkGroupFolders(groupsFolder, *listing, [&](structs::Group group) {
    if (group.Category != category) return;
    found.push_back(group);
    addToCache(std::move(group));
  });
  if (!complete) return;

  const std::string topic = "/group-tasks/" + category;
  if (!found.empty()) {
    rt.outbox.BroadcastMessageToTopic(topic, utils::SentCmdGroupTasksReloaded,
                                      Json{{"Category", category}, {"CategoryGroups", structs::ToJson(found)}});
    return;
  }

  const auto removed = systempermissions::RemoveDynamicGroupTasksPermissionsByCategory(category);
  rt.outbox.BroadcastMessageToTopic(topic, utils::SentCmdGroupTasksReloaded,
                                    Json{{"RemovedCategory", category}, {"RemovedPermissions", nameList(removed)}});
}

base::Result<> CheckWhichCategoriesAreAvailable() {
  const std::string& groupsFolder = config::Cfg.FolderPaths.GroupTasksGroups;
  auto listing = ListFolder(groupsFolder);
  if (!listing) {
    logger::Error("Error reading group tasks groups folder %s", listing.error().message);
    return base::Fail(listing.error());
  }

  const auto named = [&](const std::string& name) {
    return std::any_of(listing->begin(), listing->end(), [&](const FolderEntry& e) { return e.name == name; });
  };
  for (const auto& entry : cache::GetCategoryGroups()) {
    if (!named(entry.Category)) cache::RemoveCategory(entry.Category);
  }

  // Folders are compared with the categories left after the removal, not with those this loop adds.
  std::set<std::string> kept;
  for (const auto& entry : cache::GetCategoryGroups()) kept.insert(entry.Category);

  for (const auto& entry : *listing) {
    if (!entry.isFolder || kept.contains(entry.name)) continue;
    auto group = ReadGroupFolder(groupsFolder, entry.name);
    if (!group) {
      if (group.error().kind == GroupReadFailure::Kind::ListFolder) {
        logger::Error("Error reading group tasks groups folder %s", group.error().text);
      } else {
        logger::Error("Failed to read file content, error: %s", group.error().text);
      }
      return base::Fail(base::ErrorKind::Internal, group.error().text);
    }
    // A group already in the cache under its category (its category kept a folder of its own name)
    // is not added a second time.
    if (*group && !inCache(**group)) addToCache(std::move(**group));
  }

  systempermissions::HandleMasterRolePermissions();
  return {};
}

void HandleCheckWhichCategoriesAreAvailable(Runtime& rt) {
  const std::string masterRoleId = systempermissions::HandleMasterRolePermissions();
  const auto permissions = queries::GetPermissionsByRoleId(masterRoleId);
  const int cmd = utils::SentCmdAdminAreaManageCheckedForAvailableCategories;

  // Delivery to the holders of a role has no Outbox method yet: it goes to the registry directly.
  socketclients::SendMessageToUsersByRoleId(masterRoleId, cmd, Json{{"UserPermissions", nameList(permissions)}});
  rt.outbox.BroadcastMessageToTopic("/admin-area/manage", cmd, nullptr);
  rt.outbox.BroadcastMessage(cmd, Json{{"AvailableCategories", nameList(socketclients::GetAvailableCategories(""))}});
  rt.outbox.BroadcastMessageToTopic(
      "/admin-area/roles", cmd, Json{{"MasterRoleId", masterRoleId}, {"MasterRolePermissions", nameList(permissions)}});
}

void RegisterAdminGroupTaskHubCommands(Runtime& rt) {
  socketserver::SetCommandHandler(utils::ReceivedCmdReloadGroupTasks, withRuntime(rt, reloadGroupTasks));
  socketserver::SetCommandHandler(utils::ReceivedCmdGroupTasksInstallPythonPackages,
                                  withRuntime(rt, installPythonPackages));
  socketserver::SetCommandHandler(utils::ReceivedCmdGroupTasksInstallGlobalPythonPackages,
                                  withRuntime(rt, installGlobalPythonPackages));
  socketserver::SetCommandHandler(utils::ReceivedCmdAdminAreaManageCheckWhichCategoriesAreAvailable,
                                  withRuntime(rt, checkWhichCategoriesAreAvailable));
}

}  // namespace grouptasks
