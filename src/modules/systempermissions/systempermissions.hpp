#pragma once
// The permission catalogue (system permissions plus four per group-task category of the category
// cache), the master role and the first account, and the permission checks every handler and the hub
// use.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "modules/cache/categorygroup.hpp"

namespace systempermissions {

// The 21 system permissions, in catalogue order.
const std::vector<std::string>& SystemPermissions();
// The four per-category templates (containing "XY"), in order.
const std::vector<std::string>& DynamicGroupTasksPermissions();

// Replaces the first "XY" of `permission` with the Unicode lower-cased category.
std::string ConvertXYPermission(std::string_view permission, std::string_view category);

// Brings the master role in line with the catalogue of `categories`, then creates the first account
// when no user exists.
void CreateMasterRoleIfNotExist(const cache::CategoryGroups& categories);
// Creates the master role when missing, grants missing names of the catalogue of `categories`,
// withdraws outdated ones; returns its id.
std::string HandleMasterRolePermissions(const cache::CategoryGroups& categories);
// Id of the first master role, or empty text.
std::string GetMasterRoleId();
// The next free role sorting order.
std::int64_t GetRoleSortingOrder();
// Deletes the four names of `category` from every role; returns those whose deletion succeeded (a
// failed one is left out, with a console error).
std::vector<std::string> RemoveDynamicGroupTasksPermissionsByCategory(std::string_view category);

// Whether the user's role holds `permission` (CheckOnePermission: any one of `permissions`;
// CheckXYPermission: the template with "XY" replaced by the category). A user that does not exist holds
// nothing; a read that fails is the Database error, never "not held".
base::Result<bool> CheckPermission(const std::string& userId, const std::string& permission);
base::Result<bool> CheckOnePermission(const std::string& userId, const std::vector<std::string>& permissions);
base::Result<bool> CheckXYPermission(const std::string& userId, const std::string& permissionTemplate,
                                     const std::string& category);

// The same with a failed read counted as "not held", for callers that refuse either way.
bool HasPermission(const std::string& userId, const std::string& permission);
bool HasOnePermission(const std::string& userId, const std::vector<std::string>& permissions);
bool HasXYPermission(const std::string& userId, const std::string& permissionTemplate, const std::string& category);

}  // namespace systempermissions
