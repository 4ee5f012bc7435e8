#pragma once
// Role administration: creating, updating, moving and deleting roles (the hub runs these for
// ReceivedCmdAdminAreaCreateNewRole .. ReceivedCmdAdminAreaDeleteRole), and the per-role permission
// lists of the role page. Each operation tells the clients only what the database stored: a failed
// write is logged and not announced. GetAdminAreaRolesPermissions and isRoleDisplayNameAvailable may
// run on any thread, the rest on the hub thread.
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/caller.hpp"
#include "base/result.hpp"
#include "modules/cache/categorygroup.hpp"
#include "modules/structs/requests.hpp"
#include "socketclients/outbox.hpp"

namespace administration {

using socketclients::Outbox;

// The rights that open the role page (GET /v1/adminarea/roles and its topic "/admin-area/roles"): any
// one of them is enough.
const std::vector<std::string>& RolesPagePermissions();

// One RolePermissions per role, in sorting order; "Permissions" is null for a role without any. The
// database's error when the roles or their permissions cannot be read.
base::Result<std::vector<structs::RolePermissions>> GetAdminAreaRolesPermissions();

// True when no role has this display name (compared under the column's collation). A failed read
// counts as taken, so a database error never lets a duplicate through.
bool isRoleDisplayNameAvailable(const std::string& roleDisplayName);

// Stores a role "New Role <uuid>" with the next sorting order and no permissions and announces it with
// SentCmdAdminAreaNewRoleCreated to "/admin-area/roles".
void AdminAreaCreateNewRole(Outbox& outbox, const base::Caller& caller);

// `body` is the received body: "RoleId" and "Changes" {"DisplayName", "Description",
// "AddedPermissions", "RemovedPermissions"}. Applies what is acceptable, then sends
// SentCmdAdminAreaRoleUpdated to the editing session (with "Result") and to the rest of
// "/admin-area/roles", and SentCmdRolePermissionsUpdated to the role's users; "Changes" holds what was
// stored, and "AvailableCategories" those of `categoryGroups`. A body of the wrong shape, or a role that
// is not stored, changes nothing and sends nothing (one console line).
void AdminAreaUpdateRole(Outbox& outbox, const cache::CategoryGroups& categoryGroups, const base::Caller& caller,
                         const nlohmann::json& body);

// Moves the role one place ("Direction" 1: down, anything else: up) by swapping it with its neighbour,
// then sends the body unchanged as SentCmdAdminAreaUpdateRoleSortingOrder to "/admin-area/roles". A
// move past either end changes and sends nothing.
void AdminAreaMoveRoleToSortingOrder(Outbox& outbox, const base::Caller& caller, const nlohmann::json& body);

// Closes the gap in the sorting orders, deletes the role and its permissions, and sends the body
// unchanged as SentCmdAdminAreaRoleDeleted to "/admin-area/roles". A role that is not stored changes
// nothing.
void AdminAreaDeleteRole(Outbox& outbox, const base::Caller& caller, const nlohmann::json& body);

}  // namespace administration
