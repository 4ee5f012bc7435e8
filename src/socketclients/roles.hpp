#pragma once
// Role administration on the socket side: creating, updating, moving and deleting roles, and the
// per-role permission lists of the role page. Every operation runs on the hub thread (commands 7-10),
// except GetAdminAreaRolesPermissions and isRoleDisplayNameAvailable, which any thread may call.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "modules/structs/requests.hpp"

namespace socketclients {

// One RolePermissions per role, in sorting order; "Permissions" is null for a role without any.
std::vector<structs::RolePermissions> GetAdminAreaRolesPermissions();

// True when no role has this display name (compared under the column's collation). A failed read
// counts as taken, so a database error never lets a duplicate through.
bool isRoleDisplayNameAvailable(const std::string& roleDisplayName);

// Command 7: stores a role "New Role <uuid>" with the next sorting order and no permissions, announces
// it with message 19 to "/admin-area/roles".
void AdminAreaCreateNewRole(const std::string& userId);

// Command 8. `body` is the received body: "RoleId" and "Changes" {"DisplayName", "Description",
// "AddedPermissions", "RemovedPermissions"}. Applies what is acceptable, then sends message 20 to the
// editing session (with "Result"), message 20 to the rest of "/admin-area/roles" and message 24 to the
// role's users. A body of the wrong shape, or a role that is not stored, changes nothing and sends
// nothing (one console line).
void AdminAreaUpdateRole(const std::string& userId, const std::string& sessionId, const nlohmann::json& body);

// Command 9: moves the role one place ("Direction" 1: down, anything else: up) by swapping it with its
// neighbour, then sends the body unchanged as message 21 to "/admin-area/roles". A move past either end
// changes and sends nothing.
void AdminAreaMoveRoleToSortingOrder(const std::string& userId, const nlohmann::json& body);

// Command 10: closes the gap in the sorting orders, deletes the role and its permissions, and sends the
// body unchanged as message 22 to "/admin-area/roles". A role that is not stored changes nothing.
void AdminAreaDeleteRole(const std::string& userId, const nlohmann::json& body);

}  // namespace socketclients
