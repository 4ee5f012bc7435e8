/*
 * Ties each administration and notification command to the operation that carries it out. Every
 * handler is a small lambda that takes the acting user from the HubContext and the command's
 * arguments from the body, then calls one function of a neighbouring module. Nothing is validated
 * or answered here: the handlers lean on the hub's checks beforehand, and the called operations do
 * the rest.
 */
#include "socketclients/admincommands.hpp"

#include "modules/notification/notification.hpp"
#include "base/protocol.hpp"
#include "socketclients/apikeys.hpp"
#include "socketclients/lmsc.hpp"
#include "socketclients/profile.hpp"
#include "socketclients/roles.hpp"
#include "socketclients/scanners.hpp"
#include "socketclients/users.hpp"
#include "socketserver/hub.hpp"

namespace socketclients {

// The hub has checked each command's permission and the JSON types of the keys its table names (for
// 6 that "changes" is an object); the operations that take the whole body check the rest themselves.
void RegisterAdminHubCommands() {
  using socketserver::BodyBool;
  using socketserver::BodyString;
  using socketserver::HubContext;
  using socketserver::SetCommandHandler;
  using Body = nlohmann::json;
  using namespace utils;

  // Only the "changes" object is passed on, not the whole body. at() throws on a missing key, so
  // this relies on the hub's check of that key.
  SetCommandHandler(ReceivedCmdUpdateUserProfile, [](const HubContext& ctx, const Body& body) {
    UpdateUserProfile(ctx.userId, ctx.sessionId, body.at("changes"));
  });
  SetCommandHandler(ReceivedCmdAdminAreaCreateNewRole,
                    [](const HubContext& ctx, const Body&) { AdminAreaCreateNewRole(ctx.userId); });
  // The session id goes along with the user id here, as it does for profile updates and user
  // creation; the other handlers pass no session.
  SetCommandHandler(ReceivedCmdAdminAreaUpdateRole, [](const HubContext& ctx, const Body& body) {
    AdminAreaUpdateRole(ctx.userId, ctx.sessionId, body);
  });
  SetCommandHandler(ReceivedCmdAdminAreaUpdateRoleSortingOrder,
                    [](const HubContext& ctx, const Body& body) { AdminAreaMoveRoleToSortingOrder(ctx.userId, body); });
  SetCommandHandler(ReceivedCmdAdminAreaDeleteRole,
                    [](const HubContext& ctx, const Body& body) { AdminAreaDeleteRole(ctx.userId, body); });
  // The first id is the user who acts, the second the user whose role changes; both are strings,
  // so a swapped order would still compile. The results of BodyString are dereferenced without a
  // test, which holds only while the hub's table names these keys with the matching types.
  SetCommandHandler(ReceivedCmdAllUsersUpdateUserRole, [](const HubContext& ctx, const Body& body) {
    UpdateUserRole(ctx.userId, *BodyString(body, "UserId"), *BodyString(body, "RoleId"));
  });
  SetCommandHandler(ReceivedCmdAllUsersCreateNewUser, [](const HubContext& ctx, const Body& body) {
    AllUsersCreateNewUser(ctx.userId, ctx.sessionId, body);
  });
  SetCommandHandler(ReceivedCmdAllUsersDeleteUser, [](const HubContext& ctx, const Body& body) {
    AllUsersDeleteUser(ctx.userId, *BodyString(body, "UserId"));
  });
  // "Deactivation" carries the wanted state, so this one command serves both directions.
  SetCommandHandler(ReceivedCmdAllUsersUserDeactivation, [](const HubContext& ctx, const Body& body) {
    AllUsersUserDeactivation(ctx.userId, *BodyString(body, "UserId"), *BodyBool(body, "Deactivation"));
  });
  SetCommandHandler(ReceivedCmdScannersUseScanners, [](const HubContext& ctx, const Body& body) {
    ScannersUpdateScannerUsedByUserId(ctx.userId, *BodyString(body, "ScannerId"));
  });
  // Disconnecting is the same update as using a scanner, with an empty user id in place of the
  // caller's.
  SetCommandHandler(ReceivedCmdScannersDisconnectScanner, [](const HubContext&, const Body& body) {
    ScannersUpdateScannerUsedByUserId("", *BodyString(body, "ScannerId"));
  });
  SetCommandHandler(ReceivedCmdCreateNewUserApiKey, [](const HubContext& ctx, const Body& body) {
    CreateNewUserApiKey(ctx.userId, *BodyString(body, "Name"));
  });
  // The owner comes from the context and not from the body, so the body can name a key but not
  // whose it is.
  SetCommandHandler(ReceivedCmdDeleteUserApiKey, [](const HubContext& ctx, const Body& body) {
    DeleteUserApiKey(ctx.userId, *BodyString(body, "Id"));
  });
  SetCommandHandler(ReceivedCmdDeleteAllNotifications,
                    [](const HubContext& ctx, const Body&) { notification::DeleteAllNotifications(ctx.userId); });
  SetCommandHandler(ReceivedCmdDeleteOneNotification, [](const HubContext& ctx, const Body& body) {
    notification::DeleteOneNotification(ctx.userId, *BodyString(body, "notificationId"));
  });
  // Display name and address are both strings and must stay in this order.
  SetCommandHandler(ReceivedCmdAdminAreaManageAddLogManagerServerConnection,
                    [](const HubContext& ctx, const Body& body) {
                      AddLogManagerServerConnection(ctx.userId, *BodyString(body, "DisplayName"),
                                                    *BodyString(body, "Address"));
                    });
  SetCommandHandler(ReceivedCmdAdminAreaManageDeleteLogManagerServerConnection,
                    [](const HubContext& ctx, const Body& body) {
                      DeleteLogManagerServerConnection(ctx.userId, *BodyString(body, "Id"));
                    });
}

}  // namespace socketclients
