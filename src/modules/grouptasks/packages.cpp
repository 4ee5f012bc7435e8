/*
 * Runs pip for a requirements file, either the global one or that of a single group, and tells the
 * permitted users on the matching pages how it goes. Both paths have the same shape: announce the
 * start, check that the file exists, run the installer to its end, then log the outcome and
 * broadcast either the finished or the failed message. The installer's output and error text go to
 * the group tasks log, while the messages carry at most the category and group id. The group
 * variant first checks the id against the cache and does nothing further when it is unknown.
 */
#include "modules/grouptasks/packages.hpp"

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "modules/cache/categorygroup.hpp"
#include "modules/config/config.hpp"
#include "modules/logger/logger.hpp"
#include "modules/systempermissions/systempermissions.hpp"
#include "base/protocol.hpp"
#include "platform/process.hpp"
#include "modules/receivers/receivers.hpp"

namespace grouptasks {
namespace {

constexpr const char* kGlobalPermission = "group_tasks.install_global_python_packages";
// A template, not a usable permission name: InstallPythonPackages passes it through
// ConvertXYPermission with the category before any broadcast.
constexpr const char* kGroupPermission = "group_tasks.overview.XY.install_python_packages";
constexpr const char* kNotFound = "requirements.txt not found";

bool fileExists(const std::string& path) {
  // With the error_code overload a path that cannot be examined raises no exception; it counts as
  // missing and ends in the not-found failure.
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::path(path), ec) && !ec;
}

// Runs "pip3 install -r <path>" and waits for it. The captured output on success; on failure the
// error whose message describes the installer's end ("exit status 1", "signal: killed") or why it
// could not be started.
base::Result<std::string> runInstaller(platform::process::ProcessRunner& processes,
                                       const std::string& requirementsPath) {
  auto ran = processes.runCollecting("pip3", {"install", "-r", requirementsPath}, "");
  // Three failures are told apart in order: the process could not be run, it was ended by a
  // signal, or it exited by itself with a nonzero code. An exit code of 2 gives "exit status 2".
  // The signal test comes before the exit code, which has meaning only for a process that exited
  // normally.
  if (!ran) return base::Fail(ran.error());
  if (ran->signaled) return base::Fail(base::ErrorKind::OutsideService, "signal: killed");
  if (ran->exitCode != 0) return base::Fail(base::ErrorKind::OutsideService, "exit status " + std::to_string(ran->exitCode));
  // The output is a member of a local result, so without the move it would be copied, and pip can
  // print a lot.
  return std::move(ran->output);
}

bool isGroupOfCategory(const cache::CategoryGroups& categories, const std::string& category,
                       const std::string& groupId) {
  const auto entry = categories.GetCategoryGroupByCategory(category);
  // The whole id must match exactly; a prefix or a different letter case is not accepted.
  return std::any_of(entry.Groups.begin(), entry.Groups.end(),
                     [&](const structs::Group& group) { return group.Id == groupId; });
}

}  // namespace

void InstallGlobalPythonPackages(Runtime& rt, const std::string& userId) {
  logger::AddGroupTasksLog("User %s has requested installing the global python packages", userId);
  receivers::BroadcastMessageToUsersWithPermissionAndTopic(rt.db, rt.outbox, kGlobalPermission, "/group-tasks/",
                                                           utils::SentCmdInstallingGlobalPythonPackages, nullptr);

  // No separator is added, so the configured folder has to end in one: "groups/" gives
  // "groups/requirements.txt", but "groups" would give "groupsrequirements.txt".
  const std::string path = config::Cfg.FolderPaths.GroupTasksGroups + "requirements.txt";
  // Holds the reason for the shared failure exit below. It keeps this value when the file is
  // missing and is overwritten when the installer fails.
  std::string error = kNotFound;
  if (fileExists(path)) {
    auto installed = runInstaller(rt.processes, path);
    if (installed) {
      logger::AddGroupTasksLog("Installation of the global python packages finished. Log %s", *installed);
      receivers::BroadcastMessageToUsersWithPermissionAndTopic(rt.db, rt.outbox, kGlobalPermission, "/group-tasks/",
                                                               utils::SentCmdInstallingGlobalPythonPackagesFinished,
                                                               nullptr);
      return;
    }
    error = installed.error().message;
  }

  logger::AddGroupTasksLog("Installing the global python packages failed. Error %s", error);
  receivers::BroadcastMessageToUsersWithPermissionAndTopic(rt.db, rt.outbox, kGlobalPermission, "/group-tasks/",
                                                           utils::SentCmdInstallingGlobalPythonPackagesFailed, nullptr);
}

void InstallPythonPackages(Runtime& rt, const std::string& userId, const std::string& category,
                           const std::string& groupId) {
  // The group id comes from the client and becomes part of a path: only the id of a loaded group of
  // this category (a folder name read from the groups folder) is used.
  if (!isGroupOfCategory(rt.categories, category, groupId)) {
    // Refused before the first broadcast, so clients do not see a start message that no finished
    // or failed message would follow.
    logger::Error("Refused installing python packages: groupId %s is not a loaded group of category %s", groupId,
                  category);
    return;
  }

  logger::AddGroupTasksLog("User %s has requested installing python packages for groupId %s of category %s", userId,
                           groupId, category);
  const std::string permission = systempermissions::ConvertXYPermission(kGroupPermission, category);
  const std::string topic = "/group-tasks/" + category;
  // The start message and the closing one share this body, the permission and the topic, so a
  // client can match the outcome to the category and group it saw starting.
  const nlohmann::ordered_json body = {{"Category", category}, {"GroupId", groupId}};
  receivers::BroadcastMessageToUsersWithPermissionAndTopic(rt.db, rt.outbox, permission, topic,
                                                           utils::SentCmdInstallingPythonPackages, body);

  // The id brings no separator of its own, hence the leading slash: "groups/" and id "g1" give
  // "groups/g1/requirements.txt".
  const std::string path = config::Cfg.FolderPaths.GroupTasksGroups + groupId + "/requirements.txt";
  if (!fileExists(path)) {
    logger::AddGroupTasksLog("Installing python packages for groupId %s of category %s failed. Error: %s", groupId,
                             category, kNotFound);
    receivers::BroadcastMessageToUsersWithPermissionAndTopic(rt.db, rt.outbox, permission, topic,
                                                             utils::SentCmdInstallingPythonPackagesFailed, body);
    return;
  }

  // Blocks the calling thread until pip ends, so the closing message cannot overtake the start
  // message.
  auto installed = runInstaller(rt.processes, path);
  if (!installed) {
    logger::AddGroupTasksLog("Installing python packages for groupId %s of category %s failed. Error: %s", groupId,
                             category, installed.error().message);
    receivers::BroadcastMessageToUsersWithPermissionAndTopic(rt.db, rt.outbox, permission, topic,
                                                             utils::SentCmdInstallingPythonPackagesFailed, body);
    return;
  }

  logger::AddGroupTasksLog("Installing python packages for groupId %s of category %s finished. Log: %s", groupId,
                           category, *installed);
  receivers::BroadcastMessageToUsersWithPermissionAndTopic(rt.db, rt.outbox, permission, topic,
                                                           utils::SentCmdInstallingPythonPackagesFinished, body);
}

}  // namespace grouptasks
