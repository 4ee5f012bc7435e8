#pragma once
// Command numbers of the /ws protocol in both directions, and the server's own close codes. These
// numbers are the contract with the web client and never change.

namespace utils {

// Inbound commands (client to server).
inline constexpr int ReceivedCmdStartGroupTasks = 1;
inline constexpr int ReceivedCmdTaskFailedTryAgainRunTaskStep = 2;
inline constexpr int ReceivedCmdTaskContinueTaskStep = 3;
inline constexpr int ReceivedCmdReloadGroupTasks = 4;
inline constexpr int ReceivedCmdTaskLocking = 5;
inline constexpr int ReceivedCmdUpdateUserProfile = 6;
inline constexpr int ReceivedCmdAdminAreaCreateNewRole = 7;
inline constexpr int ReceivedCmdAdminAreaUpdateRole = 8;
inline constexpr int ReceivedCmdAdminAreaUpdateRoleSortingOrder = 9;
inline constexpr int ReceivedCmdAdminAreaDeleteRole = 10;
inline constexpr int ReceivedCmdAllUsersUpdateUserRole = 11;
inline constexpr int ReceivedCmdAllUsersCreateNewUser = 12;
inline constexpr int ReceivedCmdAllUsersDeleteUser = 13;
inline constexpr int ReceivedCmdAllUsersUserDeactivation = 14;
inline constexpr int ReceivedCmdScannersUseScanners = 15;
inline constexpr int ReceivedCmdScannersDisconnectScanner = 16;
// 17 is not a command.
inline constexpr int ReceivedCmdHandleUserActionTaskStep = 18;
inline constexpr int ReceivedCmdCreateNewUserApiKey = 19;
inline constexpr int ReceivedCmdDeleteUserApiKey = 20;
inline constexpr int ReceivedCmdGroupTasksInstallPythonPackages = 21;
inline constexpr int ReceivedCmdGroupTasksInstallGlobalPythonPackages = 22;
inline constexpr int ReceivedCmdSubscribeToTopic = 23;
inline constexpr int ReceivedCmdDeleteAllNotifications = 24;
inline constexpr int ReceivedCmdDeleteOneNotification = 25;
inline constexpr int ReceivedCmdAdminAreaManageCheckWhichCategoriesAreAvailable = 26;
inline constexpr int ReceivedCmdAdminAreaManageAddLogManagerServerConnection = 27;
inline constexpr int ReceivedCmdAdminAreaManageDeleteLogManagerServerConnection = 28;
inline constexpr int ReceivedCmdCancelGroupTask = 29;

// Outbound commands (server to client). 1, 11, 12, 14, 15 and 29 are reserved and never sent; 40 is
// not a command.
inline constexpr int SentCmdInitUserSocketConnection = 1;
inline constexpr int SentCmdUpdateConnectedUsers = 2;
inline constexpr int SentCmdNewGroupTaskStarted = 3;
inline constexpr int SentCmdNewGroupTaskStep = 4;
inline constexpr int SentCmdUpdateGroupTaskStep = 5;
inline constexpr int SentCmdUpdateGroupTask = 6;
inline constexpr int SentCmdReloadingGroupTasks = 7;
inline constexpr int SentCmdGroupTasksReloaded = 8;
inline constexpr int SentCmdUpdateUserSessions = 9;
inline constexpr int SentCmdUpdateAllUsersUserAvatar = 10;
inline constexpr int SentCmdNewScanner = 11;
inline constexpr int SentCmdDeleteScanner = 12;
inline constexpr int SentCmdUpdateScannerUsedBy = 13;
inline constexpr int SentCmdScanResult = 14;
inline constexpr int SentCmdUpdateScannerLastUsed = 15;
inline constexpr int SentCmdTaskLocked = 16;
inline constexpr int SentCmdTaskUnlocked = 17;
inline constexpr int SentCmdUserProfileUpdated = 18;
inline constexpr int SentCmdAdminAreaNewRoleCreated = 19;
inline constexpr int SentCmdAdminAreaRoleUpdated = 20;
inline constexpr int SentCmdAdminAreaUpdateRoleSortingOrder = 21;
inline constexpr int SentCmdAdminAreaRoleDeleted = 22;
inline constexpr int SentCmdAllUsersUserRoleUpdated = 23;
inline constexpr int SentCmdRolePermissionsUpdated = 24;
inline constexpr int SentCmdErrorNoPermissions = 25;
inline constexpr int SentCmdAllUsersNewUserCreated = 26;
inline constexpr int SentCmdAllUsersUserDeleted = 27;
inline constexpr int SentCmdAllUsersUserDeactivation = 28;
inline constexpr int SentCmdGroupTasksCategoryGroupChanges = 29;
inline constexpr int SentCmdNewUserApiKeyCreated = 30;
inline constexpr int SentCmdDeletedUserApiKey = 31;
inline constexpr int SentCmdNewApiKeyUsageCount = 32;
inline constexpr int SentCmdInstallingPythonPackages = 33;
inline constexpr int SentCmdInstallingPythonPackagesFailed = 34;
inline constexpr int SentCmdInstallingPythonPackagesFinished = 35;
inline constexpr int SentCmdInstallingGlobalPythonPackages = 36;
inline constexpr int SentCmdInstallingGlobalPythonPackagesFailed = 37;
inline constexpr int SentCmdInstallingGlobalPythonPackagesFinished = 38;
inline constexpr int SentCmdUpdateUsers = 39;
inline constexpr int SentCmdNewNotification = 41;
inline constexpr int SentCmdAllNotificationsDeleted = 42;
inline constexpr int SentCmdOneNotificationDeleted = 43;
inline constexpr int SentCmdAdminAreaManageCheckedForAvailableCategories = 44;
inline constexpr int SentCmdAdminAreaManageLogManagerServerConnectionAdded = 45;
inline constexpr int SentCmdAdminAreaManageLogManagerServerConnectionRemoved = 46;
inline constexpr int SentCmdGroupTaskStepOutput = 47;

// Close codes of the server's own close frames (payload: the code as two bytes, high byte first).
inline constexpr int SocketCloseCodeUnauthorized = 4001;
inline constexpr int SocketCloseCodeSessionClosed = 4002;
// The standard code 1013 ("try again later"): the session could not be checked because the database
// could not be read. The client keeps its session and opens a new connection later.
inline constexpr int SocketCloseCodeTryAgainLater = 1013;

// WebSocket frame types as writeMessage takes them.
inline constexpr int WsMessageTypeText = 1;
inline constexpr int WsMessageTypeBinary = 2;
inline constexpr int WsMessageTypeClose = 8;

}  // namespace utils
