#include "modules/systempermissions/systempermissions.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <unordered_set>

#include "modules/cache/categorygroup.hpp"
#include "modules/config/config.hpp"
#include "modules/database/database.hpp"
#include "modules/logger/logger.hpp"
#include "modules/systempermissions/lowercase.hpp"
#include "modules/utils/utils.hpp"

namespace systempermissions {
namespace {

using database::Param;
using database::Params;

// Rows per INSERT of role_permissions: two bound values a row stays well below the server's limit of
// 65535 placeholders per statement.
constexpr std::size_t kPermissionRowsPerInsert = 10000;

// The database's failure in the common vocabulary (kind Database, its error number as code).
template <class DbError>
base::Error databaseError(const DbError& e) {
  return base::Error{base::ErrorKind::Database, e.message, e.code};
}

std::string cellText(const platform::db::ResultSet& rs, std::size_t row, std::size_t column = 0) {
  if (row >= rs.rows.size() || column >= rs.rows[row].size() || !rs.rows[row][column]) return {};
  return *rs.rows[row][column];
}

// The role of `userId`; NotFound when the user does not exist, Database when it cannot be read.
base::Result<std::string> roleOfUser(database::Database& db, const std::string& userId) {
  static constexpr std::string_view sql = "SELECT `role_id` FROM `users` WHERE `id` = ? LIMIT 1";
  auto rs = db.query(sql, Params{userId});
  if (!rs) return base::Fail(databaseError(rs.error()));
  if (rs->rows.empty()) {
    db.logMissingRow(sql);
    return base::Fail(base::ErrorKind::NotFound, "no such user");
  }
  return cellText(*rs, 0);
}

// The permission names of a role, in the order the database returns them.
base::Result<std::vector<std::string>> permissionsOfRole(database::Database& db, const std::string& roleId) {
  auto rs = db.query("SELECT `permission_id` FROM `role_permissions` WHERE `role_id` = ?", Params{roleId});
  if (!rs) return base::Fail(databaseError(rs.error()));
  std::vector<std::string> names;
  names.reserve(rs->rows.size());
  for (std::size_t i = 0; i < rs->rows.size(); ++i) names.push_back(cellText(*rs, i));
  return names;
}

// One multi-row INSERT (per kPermissionRowsPerInsert rows) granting `names` to the role, in order.
void grantPermissions(database::Database& db, const std::string& roleId, const std::vector<std::string>& names) {
  for (std::size_t start = 0; start < names.size(); start += kPermissionRowsPerInsert) {
    const std::size_t end = std::min(names.size(), start + kPermissionRowsPerInsert);
    std::string sql = "INSERT INTO `role_permissions` (`role_id`, `permission_id`) VALUES ";
    Params params;
    params.reserve((end - start) * 2);
    for (std::size_t i = start; i < end; ++i) {
      sql += i == start ? "(?, ?)" : ", (?, ?)";
      params.emplace_back(roleId);
      params.emplace_back(names[i]);
    }
    // Dropped on purpose: a failed insert is retried by the next alignment, which finds the names still
    // missing, and what clients are sent about the master role is read back from the table.
    (void)db.exec(sql, params);
  }
}

base::Result<> withdrawPermissionFromAllRoles(database::Database& db, const std::string& name) {
  auto done = db.exec("DELETE FROM `role_permissions` WHERE `permission_id` = ?", Params{name});
  if (!done) return base::Fail(databaseError(done.error()));
  return {};
}

std::vector<std::string> getSystemPermissions(const cache::CategoryGroups& categoryGroups) {
  std::vector<std::string> catalogue = SystemPermissions();
  const auto categories = categoryGroups.GetCategoryGroups();
  catalogue.reserve(catalogue.size() + categories.size() * DynamicGroupTasksPermissions().size());
  for (const auto& entry : categories) {
    for (const auto& permissionTemplate : DynamicGroupTasksPermissions()) {
      catalogue.push_back(ConvertXYPermission(permissionTemplate, entry.Category));
    }
  }
  return catalogue;
}

// Stores a new master role and returns its id.
base::Result<std::string> createMasterRole(database::Database& db) {
  database::Role role;
  role.Id = utils::NewUuid();
  role.Master = true;
  role.DisplayName = "Admin";
  role.Description = "Management board";
  role.SortingOrder = 0;
  role.CreatedAt = structs::Now();
  role.UpdatedAt = role.CreatedAt;
  if (auto stored = database::Insert(db, role); !stored) return base::Fail(databaseError(stored.error()));
  return role.Id;
}

// The alignment. At start-up a master role that cannot be stored ends the process; later (the hub's
// availability check) the failure is logged and the empty id returned, so that one failed statement
// does not take the whole server down.
std::string alignMasterRole(const cache::CategoryGroups& categories, bool startUp) {
  database::Database& db = database::DB();

  std::string masterRoleId = GetMasterRoleId();
  if (masterRoleId.empty()) {
    auto created = createMasterRole(db);
    if (!created) {
      logger::Error("Failed to create master role: %s", created.error().message);
      if (startUp) std::exit(2);
      return {};
    }
    masterRoleId = std::move(*created);
  }

  auto held = permissionsOfRole(db, masterRoleId);
  if (!held) {
    // Treating an unreadable list as an empty one would grant the whole catalogue a second time.
    logger::Error("Failed to read master role permissions: %s", held.error().message);
    return masterRoleId;
  }
  const std::vector<std::string> catalogue = getSystemPermissions(categories);

  if (held->empty()) {
    grantPermissions(db, masterRoleId, catalogue);
    return masterRoleId;
  }

  const std::unordered_set<std::string> heldNames(held->begin(), held->end());
  std::vector<std::string> missing;
  for (const auto& name : catalogue) {
    if (!heldNames.contains(name)) missing.push_back(name);
  }
  if (!missing.empty()) grantPermissions(db, masterRoleId, missing);

  const std::unordered_set<std::string> catalogueNames(catalogue.begin(), catalogue.end());
  std::unordered_set<std::string> withdrawn;
  for (const auto& name : *held) {
    // One DELETE per name covers duplicate rows of it too. Dropped on purpose: a name that stays is
    // withdrawn by the next alignment, and clients are sent what the table holds.
    if (!catalogueNames.contains(name) && withdrawn.insert(name).second)
      (void)withdrawPermissionFromAllRoles(db, name);
  }
  return masterRoleId;
}

// MAX(sorting_order) of the roles; NotFound when there is no role (the maximum is NULL).
base::Result<std::int64_t> highestSortingOrder() {
  auto rs = database::DB().query("SELECT MAX(`sorting_order`) FROM `roles`");
  if (!rs) return base::Fail(databaseError(rs.error()));
  if (rs->rows.empty() || rs->rows[0].empty() || !rs->rows[0][0])
    return base::Fail(base::ErrorKind::NotFound, "converting NULL to int64 is unsupported");
  const std::string& text = *rs->rows[0][0];
  std::int64_t max = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), max);
  if (ec != std::errc() || end != text.data() + text.size())
    return base::Fail(base::ErrorKind::Database, "cannot read \"" + text + "\" as int64");
  return max;
}

void createDefaultAdminUser(const std::string& masterRoleId) {
  database::Database& db = database::DB();
  auto users = database::Count<database::User>(db);
  if (!users) {
    // Creating an account because the count could not be read could add a second admin account.
    logger::Error("Failed to count users, no master account was created: %s", users.error().message);
    return;
  }
  if (*users > 0) return;

  const std::string& password = config::Cfg.MasterAccountPassword;
  if (password.empty()) {
    logger::Error(
        "No users found, but MASTER_ACCOUNT_PASSWORD is empty or not set: no master account was created. Set "
        "MASTER_ACCOUNT_PASSWORD in the environment or in .env and start the server again.");
    return;
  }

  logger::Info("No users found. Master account was created:");
  auto hash = utils::HashPassword(password);
  if (!hash) {
    logger::Error("Failed to hash the master account password: %s", hash.error());
    std::exit(2);
  }

  database::User user;
  user.Id = utils::NewUuid();
  user.RoleId = masterRoleId;
  user.Username = "admin";
  user.Email = config::Cfg.MasterAccountEmail;
  user.Password = std::move(*hash);
  user.CreatedAt = structs::Now();
  if (auto stored = database::Insert(db, user); !stored) {
    logger::Error("Failed to store the master account: %s", stored.error().message);
    return;
  }
  logger::Info("Username: %s", user.Username);
}

}  // namespace

const std::vector<std::string>& SystemPermissions() {
  static const std::vector<std::string> permissions = {
      "equipment_documentation.view",
      "equipment_documentation.edit",
      "equipment_documentation.create",
      "group_tasks.history",
      "group_tasks.install_global_python_packages",
      "group_tasks.checking_for_category_group_changes",
      "all_users.action.change_role",
      "all_users.action.delete_user",
      "all_users.action.user_deactivation",
      "all_users.create_new_user",
      "scanner.use_scanners",
      "admin_area.roles.create_new_role",
      "admin_area.roles.update_role",
      "admin_area.roles.delete_role",
      "admin_area.roles.move_role_up_down",
      "admin_area.logs",
      "admin_area.manage.check_which_categories_are_available",
      "admin_area.manage.add_log_manager_server_connection",
      "admin_area.manage.remove_log_manager_server_connection",
      "user_profile.api_keys",
      "consoles.view",
  };
  return permissions;
}

const std::vector<std::string>& DynamicGroupTasksPermissions() {
  static const std::vector<std::string> templates = {
      "group_tasks.overview.XY.new_task",
      "group_tasks.overview.XY.reload_group_config",
      "group_tasks.overview.XY.install_python_packages",
      "group_tasks.overview.XY.view",
  };
  return templates;
}

std::string ConvertXYPermission(std::string_view permission, std::string_view category) {
  const auto at = permission.find("XY");
  if (at == std::string_view::npos) return std::string(permission);
  std::string out;
  out.reserve(permission.size() + category.size());
  out.append(permission.substr(0, at));
  out.append(ToLowerUtf8(category));
  out.append(permission.substr(at + 2));
  return out;
}

void CreateMasterRoleIfNotExist(const cache::CategoryGroups& categories) {
  const std::string masterRoleId = alignMasterRole(categories, /*startUp=*/true);
  createDefaultAdminUser(masterRoleId);
}

std::string HandleMasterRolePermissions(const cache::CategoryGroups& categories) {
  return alignMasterRole(categories, /*startUp=*/false);
}

std::string GetMasterRoleId() {
  database::Database& db = database::DB();
  static constexpr std::string_view sql = "SELECT `id` FROM `roles` WHERE `master` = ? ORDER BY `id` LIMIT 1";
  auto rs = db.query(sql, Params{true});
  if (!rs) return {};
  if (rs->rows.empty()) {
    db.logMissingRow(sql);
    return {};
  }
  return cellText(*rs, 0);
}

std::int64_t GetRoleSortingOrder() {
  auto max = highestSortingOrder();
  if (!max) {
    logger::Error("Error getting role sorting order %v", max.error().message);
    return 0;
  }
  return *max + 1;
}

std::vector<std::string> RemoveDynamicGroupTasksPermissionsByCategory(std::string_view category) {
  database::Database& db = database::DB();
  std::vector<std::string> removed;
  removed.reserve(DynamicGroupTasksPermissions().size());
  for (const auto& permissionTemplate : DynamicGroupTasksPermissions()) {
    std::string name = ConvertXYPermission(permissionTemplate, category);
    // The names returned are announced as removed: one whose DELETE failed is left out.
    if (auto withdrawn = withdrawPermissionFromAllRoles(db, name); !withdrawn) {
      logger::Error("Failed to remove permission %s from the roles, err: %s", name, withdrawn.error().message);
      continue;
    }
    removed.push_back(std::move(name));
  }
  return removed;
}

base::Result<bool> CheckPermission(const std::string& userId, const std::string& permission) {
  database::Database& db = database::DB();
  auto roleId = roleOfUser(db, userId);
  if (!roleId) {
    if (roleId.error().notFound()) return false;  // a user that does not exist holds nothing
    return base::Fail(std::move(roleId.error()));
  }
  auto rs = db.query("SELECT 1 FROM `role_permissions` WHERE `role_id` = ? AND `permission_id` = ? LIMIT 1",
                     Params{*roleId, permission});
  if (!rs) return base::Fail(databaseError(rs.error()));
  return !rs->rows.empty();
}

base::Result<bool> CheckOnePermission(const std::string& userId, const std::vector<std::string>& permissions) {
  if (permissions.empty()) return false;
  database::Database& db = database::DB();
  auto roleId = roleOfUser(db, userId);
  if (!roleId) {
    if (roleId.error().notFound()) return false;
    return base::Fail(std::move(roleId.error()));
  }
  auto held = permissionsOfRole(db, *roleId);
  if (!held) return base::Fail(std::move(held.error()));
  return std::any_of(permissions.begin(), permissions.end(), [&](const std::string& wanted) {
    return std::find(held->begin(), held->end(), wanted) != held->end();
  });
}

base::Result<bool> CheckXYPermission(const std::string& userId, const std::string& permissionTemplate,
                                     const std::string& category) {
  return CheckPermission(userId, ConvertXYPermission(permissionTemplate, category));
}

bool HasPermission(const std::string& userId, const std::string& permission) {
  return CheckPermission(userId, permission).value_or(false);
}

bool HasOnePermission(const std::string& userId, const std::vector<std::string>& permissions) {
  return CheckOnePermission(userId, permissions).value_or(false);
}

bool HasXYPermission(const std::string& userId, const std::string& permissionTemplate, const std::string& category) {
  return CheckXYPermission(userId, permissionTemplate, category).value_or(false);
}

}  // namespace systempermissions
