/*
 * Describes, as plain data, which connections receive each outbound socket message and what its
 * JSON body holds. Nothing is sent from here and no connection is consulted. The one function
 * hands out a fixed table, which ProtocolReference walks row by row to produce the Markdown
 * reference. The wording of the cells is therefore published text, and a change to it changes the
 * generated document. Nothing in this code ties a row to the operation that really sends the
 * message, so both have to be edited together.
 */
#include "socketserver/outbound.hpp"

#include "base/protocol.hpp"

namespace socketserver {

// Gives every caller the same table, filled from the constants and the texts below.
// ProtocolReference sorts the inbound commands by number but writes these rows in the order it
// finds them, so a new row has to be placed by its number here. It turns the number into decimal
// text and escapes "|" in the receivers and the body, so those texts can be written without
// Markdown escapes. The name is written unescaped. For SentCmdErrorNoPermissions the result is a
// row with the cells 25, the name, "every connection of the sending session" and "null".
const std::vector<OutboundMessage>& OutboundMessages() {
  using namespace utils;
  // Stands in the receivers column of each row whose body says "never sent". ProtocolReference
  // recognises a reserved number by empty receivers and prints "reserved" in that cell, while the
  // body text is still printed. A message that is really sent therefore needs a non-empty
  // receivers text, or the reference would call it reserved.
  constexpr std::string_view kReserved = "";
  // This is wording for the reader, not an expression that is evaluated: the quotes, the plus sign
  // and the word "category" reach the document as they stand. Only rows whose whole receivers text
  // is this rule can use it, because a string_view does not join with neighbouring literals. Rows
  // that add a permission, such as SentCmdReloadingGroupTasks, spell the topic out again and must
  // be changed along with it.
  constexpr std::string_view kGroupTopic = "topic \"/group-tasks/\" + category";
  // Built once, on the first call; the language makes other threads that arrive meanwhile wait for
  // it. The string_view members own nothing, so the texts must be literals, which outlive the
  // table; a temporary std::string would leave them dangling. Name, receivers and body share one
  // type, so swapped columns compile. Adjacent literals are joined, so a comma lost between
  // receivers and body also compiles and leaves the body empty. Where a number has several
  // messages, semicolons separate them in the same order in both columns: for
  // SentCmdAdminAreaManageCheckedForAvailableCategories the second receiver, topic
  // "/admin-area/manage", gets the second body, null.
  static const std::vector<OutboundMessage> table = {
      {SentCmdInitUserSocketConnection, "SentCmdInitUserSocketConnection", kReserved, "never sent"},
      {SentCmdUpdateConnectedUsers, "SentCmdUpdateConnectedUsers", "every connection",
       "the number of registered connections (integer)"},
      {SentCmdNewGroupTaskStarted, "SentCmdNewGroupTaskStarted", kGroupTopic,
       "{\"GroupTask\": the GroupTasks record, \"TotalPages\": integer}"},
      {SentCmdNewGroupTaskStep, "SentCmdNewGroupTaskStep", kGroupTopic, "the new GroupTaskSteps record"},
      {SentCmdUpdateGroupTaskStep, "SentCmdUpdateGroupTaskStep", kGroupTopic, "the GroupTaskSteps record"},
      {SentCmdUpdateGroupTask, "SentCmdUpdateGroupTask", kGroupTopic, "the stored GroupTasks record"},
      {SentCmdReloadingGroupTasks, "SentCmdReloadingGroupTasks",
       "holders of \"group_tasks.overview.XY.view\" for the category on topic \"/group-tasks/\" + category",
       "the category (string)"},
      {SentCmdGroupTasksReloaded, "SentCmdGroupTasksReloaded", kGroupTopic,
       "{\"Category\", \"CategoryGroups\"}, or {\"RemovedCategory\", \"RemovedPermissions\"} when no group is left"},
      {SentCmdUpdateUserSessions, "SentCmdUpdateUserSessions",
       "the user's connections on topic \"/user-profile\" outside the session that caused it",
       "[{\"IdForDeletion\", \"UserAgent\", \"ConnectionStatus\", \"LastUsed\", \"ExpiresAt\"}], null without "
       "sessions"},
      {SentCmdUpdateAllUsersUserAvatar, "SentCmdUpdateAllUsersUserAvatar", "every connection",
       "{\"UserId\", \"Avatar\"}"},
      {SentCmdNewScanner, "SentCmdNewScanner", kReserved, "never sent"},
      {SentCmdDeleteScanner, "SentCmdDeleteScanner", kReserved, "never sent"},
      {SentCmdUpdateScannerUsedBy, "SentCmdUpdateScannerUsedBy", "every connection",
       "{\"ScannerId\", \"UsedByUserId\"} (empty when released)"},
      {SentCmdScanResult, "SentCmdScanResult", kReserved, "never sent"},
      {SentCmdUpdateScannerLastUsed, "SentCmdUpdateScannerLastUsed", kReserved, "never sent"},
      {SentCmdTaskLocked, "SentCmdTaskLocked", kGroupTopic, "the body of ReceivedCmdTaskLocking as received"},
      {SentCmdTaskUnlocked, "SentCmdTaskUnlocked", kGroupTopic, "{\"GroupTaskId\", \"Step\", \"RememberId\"}"},
      {SentCmdUserProfileUpdated, "SentCmdUserProfileUpdated",
       "the sending session (a refusal); the sending session, then every other connection (a stored change)",
       "{\"UserId\", \"Result\": 0 name taken, 1 address taken, 2 password refused}, or {\"UserId\", \"Changes\": "
       "{\"Username\", \"Email\"}}"},
      {SentCmdAdminAreaNewRoleCreated, "SentCmdAdminAreaNewRoleCreated", "topic \"/admin-area/roles\"",
       "the Role record"},
      {SentCmdAdminAreaRoleUpdated, "SentCmdAdminAreaRoleUpdated",
       "the editing session; topic \"/admin-area/roles\" outside that session",
       "{\"RoleId\", \"Changes\", \"Result\" (editing session only), \"AvailableCategories\"}"},
      {SentCmdAdminAreaUpdateRoleSortingOrder, "SentCmdAdminAreaUpdateRoleSortingOrder", "topic \"/admin-area/roles\"",
       "the body of ReceivedCmdAdminAreaUpdateRoleSortingOrder as received"},
      {SentCmdAdminAreaRoleDeleted, "SentCmdAdminAreaRoleDeleted", "topic \"/admin-area/roles\"",
       "the body of ReceivedCmdAdminAreaDeleteRole as received"},
      {SentCmdAllUsersUserRoleUpdated, "SentCmdAllUsersUserRoleUpdated",
       "every connection of the user; topic \"/users\" outside the user's connections",
       "{\"UserId\", \"RoleId\", \"Permissions\"} to the user, {\"UserId\", \"RoleId\"} to \"/users\""},
      {SentCmdRolePermissionsUpdated, "SentCmdRolePermissionsUpdated", "the connections of the role's users",
       "{\"Changes\", \"AvailableCategories\"}"},
      {SentCmdErrorNoPermissions, "SentCmdErrorNoPermissions", "every connection of the sending session", "null"},
      {SentCmdAllUsersNewUserCreated, "SentCmdAllUsersNewUserCreated",
       "the sending session (a refusal); topic \"/users\" (a stored user)",
       "{\"Result\": 0 name taken, 1 address taken}, or {\"Id\", \"Username\", \"RoleId\", \"ConnectionStatus\", "
       "\"Deactivated\"}"},
      {SentCmdAllUsersUserDeleted, "SentCmdAllUsersUserDeleted", "topic \"/users\"",
       "{\"UserId\", \"ScannerId\"} (the scanner released, or empty)"},
      {SentCmdAllUsersUserDeactivation, "SentCmdAllUsersUserDeactivation", "topic \"/users\"",
       "{\"UserId\", \"Deactivated\"}"},
      {SentCmdGroupTasksCategoryGroupChanges, "SentCmdGroupTasksCategoryGroupChanges", kReserved, "never sent"},
      {SentCmdNewUserApiKeyCreated, "SentCmdNewUserApiKeyCreated", "the owner's connections on topic \"/user-profile\"",
       "the UserApiKey record, with the whole key as \"Token\" (the only message that carries it)"},
      {SentCmdDeletedUserApiKey, "SentCmdDeletedUserApiKey", "the owner's connections on topic \"/user-profile\"",
       "the key's id (string)"},
      {SentCmdNewApiKeyUsageCount, "SentCmdNewApiKeyUsageCount", "the owner's connections on topic \"/user-profile\"",
       "{\"Id\", \"UsageCount\", \"LastUsed\"}"},
      {SentCmdInstallingPythonPackages, "SentCmdInstallingPythonPackages",
       "holders of \"group_tasks.overview.XY.install_python_packages\" for the category on topic \"/group-tasks/\" + "
       "category",
       "{\"Category\", \"GroupId\"}"},
      {SentCmdInstallingPythonPackagesFailed, "SentCmdInstallingPythonPackagesFailed",
       "as SentCmdInstallingPythonPackages", "{\"Category\", \"GroupId\"}"},
      {SentCmdInstallingPythonPackagesFinished, "SentCmdInstallingPythonPackagesFinished",
       "as SentCmdInstallingPythonPackages", "{\"Category\", \"GroupId\"}"},
      {SentCmdInstallingGlobalPythonPackages, "SentCmdInstallingGlobalPythonPackages",
       "holders of \"group_tasks.install_global_python_packages\" on topic \"/group-tasks/\"", "null"},
      {SentCmdInstallingGlobalPythonPackagesFailed, "SentCmdInstallingGlobalPythonPackagesFailed",
       "as SentCmdInstallingGlobalPythonPackages", "null"},
      {SentCmdInstallingGlobalPythonPackagesFinished, "SentCmdInstallingGlobalPythonPackagesFinished",
       "as SentCmdInstallingGlobalPythonPackages", "null"},
      {SentCmdUpdateUsers, "SentCmdUpdateUsers", "topic \"/users\"",
       "{\"UserId\", \"ConnectionStatus\", \"LastOnline\"}"},
      {SentCmdNewNotification, "SentCmdNewNotification", "every connection of the user",
       "{\"Notification\": the Notification record, \"TotalPages\": integer}"},
      {SentCmdAllNotificationsDeleted, "SentCmdAllNotificationsDeleted", "every connection of the user", "null"},
      {SentCmdOneNotificationDeleted, "SentCmdOneNotificationDeleted", "every connection of the user",
       "the notification's id (string)"},
      {SentCmdAdminAreaManageCheckedForAvailableCategories, "SentCmdAdminAreaManageCheckedForAvailableCategories",
       "four messages: the master role's users; topic \"/admin-area/manage\"; every connection; topic "
       "\"/admin-area/roles\"",
       "{\"UserPermissions\"}; null; {\"AvailableCategories\"}; {\"MasterRoleId\", \"MasterRolePermissions\"}"},
      {SentCmdAdminAreaManageLogManagerServerConnectionAdded, "SentCmdAdminAreaManageLogManagerServerConnectionAdded",
       "topic \"/admin-area/manage\", then topic \"/consoles\"", "the LogManagerServerConnection record"},
      {SentCmdAdminAreaManageLogManagerServerConnectionRemoved,
       "SentCmdAdminAreaManageLogManagerServerConnectionRemoved",
       "topic \"/admin-area/manage\", then topic \"/consoles\"", "the entry's id (string)"},
      {SentCmdGroupTaskStepOutput, "SentCmdGroupTaskStepOutput", kGroupTopic,
       "{\"GroupTaskId\", \"StepId\", \"Step\", \"Output\": the running step's output since its previous "
       "message (at most one every 250 ms, at most 16 KiB; all before the step's final SentCmdUpdateGroupTaskStep)}"},
  };
  // The reference stays valid after the call because the table has static storage, so callers can
  // keep it without copying. It must not be used once static objects are being destroyed at exit.
  return table;
}

}  // namespace socketserver
