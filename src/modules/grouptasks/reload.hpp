#pragma once
// Bringing the category cache back in line with the group folders while the server runs: the reload
// of one category and the administrator's availability check.
#include <string>

#include "base/result.hpp"
#include "modules/grouptasks/runtime.hpp"

namespace grouptasks {

// Re-reads the groups of `category` from the groups folder. Sends SentCmdGroupTasksReloaded to the category's
// topic with the groups found, or, when none is left, removes the category's four permissions from every role
// and sends SentCmdGroupTasksReloaded with "RemovedCategory" and "RemovedPermissions". When the groups folder
// cannot be listed nothing changes and nothing is sent; when a group folder or its index.json cannot be read the
// reload stops there (groups re-added so far stay) and nothing is sent. Hub thread.
void ReloadCategoryGroups(Runtime& rt, const std::string& category);

// Drops the categories that no entry of the groups folder is named after, loads the group folders
// whose names are not a category in the cache, then brings the master role's permissions in line
// with the cache. Fails with the error text when a folder or an index.json cannot be read (the groups
// folder itself: nothing changed). Hub thread.
base::Result<> CheckWhichCategoriesAreAvailable(Runtime& rt);

// Sends the four SentCmdAdminAreaManageCheckedForAvailableCategories messages of a successful availability
// check: the master role's permissions to its users, a bare notice to "/admin-area/manage", the available
// categories to everyone and the master role's permissions to "/admin-area/roles". Hub thread.
void HandleCheckWhichCategoriesAreAvailable(Runtime& rt);

}  // namespace grouptasks
