/*
 * Edits the roles and their permission rows and tells the open pages. The handlers check the shape
 * of a received body, load the role where one is named, write to the database and only then send
 * messages. Sorting orders are meant to run without gaps from 0: creation appends at the end, a
 * move swaps two neighbours and a delete closes the gap, and the end check of a move relies on
 * this. An update is made of separate writes, so it can succeed in part, and its messages are put
 * together as those writes go through.
 */
#include "modules/administration/roles.hpp"

#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "base/protocol.hpp"
#include "base/time.hpp"
#include "modules/cache/categorygroup.hpp"
#include "modules/database/database.hpp"
#include "modules/logger/logger.hpp"
#include "modules/queries/queries.hpp"
#include "modules/receivers/receivers.hpp"
#include "modules/systempermissions/systempermissions.hpp"
#include "modules/utils/constants.hpp"
#include "modules/utils/utils.hpp"

namespace administration {
namespace {

using socketclients::Json;

constexpr std::string_view kRolesTopic = "/admin-area/roles";

std::string dump(const nlohmann::json& value) { return utils::MarshalJson(value); }

// A key counts as given when it is present with a non-null value.
const nlohmann::json* given(const nlohmann::json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  // The pointer refers into `object`, so it is valid only while that object lives and is not
  // changed.
  return &*it;
}

// A list of names, or nullopt when the value is not a list of strings.
std::optional<std::vector<std::string>> stringList(const nlohmann::json& value) {
  // An empty array gives an empty list, not nullopt; one item that is no string rejects the whole
  // list.
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.get<std::string>());
  }
  return out;
}

Json availableCategories(const cache::CategoryGroups& categoryGroups) {
  auto categories = categoryGroups.GetAvailableCategories();
  if (categories.empty()) return nullptr;
  return Json(categories);
}

std::optional<database::Role> loadRole(const std::string& roleId) {
  // A missing role and a failed read end the same way, in one log line and nullopt, so callers
  // just stop.
  auto role = database::First<database::Role>(database::DB(), "`id` = ?", {roleId});
  if (!role) {
    logger::Error("Failed to get role %s", role.error().message);
    return std::nullopt;
  }
  return std::move(*role);
}

// A string "RoleId" and a number "Direction", read by the move itself (the hub passes the body on).
std::optional<std::int64_t> wholeNumber(const nlohmann::json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_number()) return std::nullopt;
  // Reading as double lets 1 and 1.0 both pass, but rounds large integers: 9223372036854775807
  // becomes 2^63 and is refused below.
  const double value = it->get<double>();
  if (!std::isfinite(value)) return std::nullopt;
  // Cuts toward zero, so 1.9 becomes 1 and -0.5 becomes 0.
  const double whole = std::trunc(value);
  // 2^63 is exactly representable; anything at or beyond it does not fit.
  if (whole >= 9223372036854775808.0 || whole < -9223372036854775808.0) return std::nullopt;
  return static_cast<std::int64_t>(whole);
}

std::optional<std::string> text(const nlohmann::json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// What an update asks for, read and type-checked before anything is touched.
struct RoleChanges {
  std::optional<std::string> displayName;
  std::optional<std::string> description;
  std::optional<std::vector<std::string>> added;
  std::optional<std::vector<std::string>> removed;
  // An empty list counts as given, so {"AddedPermissions": []} is treated as an update and not as
  // an empty request.
  bool any() const { return displayName || description || added || removed; }
};

// Reads "Changes"; nullopt (after one console line) when a given value has another JSON type.
std::optional<RoleChanges> readChanges(const nlohmann::json& changes) {
  RoleChanges out;
  if (!changes.is_object()) return out;
  // The key is compared as a string_view because == on two const char* compares addresses, not
  // text.
  for (const char* key : {"DisplayName", "Description"}) {
    const nlohmann::json* value = given(changes, key);
    if (value == nullptr) continue;
    if (!value->is_string()) {
      logger::Error("Ignoring role update: \"%s\" is not a string", key);
      return std::nullopt;
    }
    (std::string_view(key) == "DisplayName" ? out.displayName : out.description) = value->get<std::string>();
  }
  for (const char* key : {"AddedPermissions", "RemovedPermissions"}) {
    const nlohmann::json* value = given(changes, key);
    if (value == nullptr) continue;
    auto names = stringList(*value);
    if (!names) {
      logger::Error("Ignoring role update: \"%s\" is not a list of strings", key);
      return std::nullopt;
    }
    (std::string_view(key) == "AddedPermissions" ? out.added : out.removed) = std::move(*names);
  }
  return out;
}

}  // namespace

const std::vector<std::string>& RolesPagePermissions() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid; this initialisation is thread-safe.
  static const std::vector<std::string> kPermissions = {
      "admin_area.roles.create_new_role", "admin_area.roles.delete_role", "admin_area.roles.move_role_up_down",
      "admin_area.roles.update_role"};
  return kPermissions;
}

base::Result<std::vector<structs::RolePermissions>> GetAdminAreaRolesPermissions() {
  const auto roles = queries::GetAllRoles();
  if (!roles) return base::Fail(roles.error());
  // All permission rows come from one query and are matched to their roles in memory, instead of
  // one query per role. The work grows with roles times rows: 10 roles and 200 rows make 2000
  // comparisons.
  auto rows = database::Find<database::RolePermission>(database::DB());
  if (!rows) return base::Fail(std::move(rows.error()));
  std::vector<structs::RolePermissions> out;
  out.reserve(roles->size());
  for (const auto& role : *roles) {
    std::vector<std::string> names;
    // Rows whose role no longer exists match no entry and drop out, such as those
    // AdminAreaDeleteRole may leave behind.
    for (const auto& row : *rows)
      if (row.RoleId == role.Id) names.push_back(row.PermissionId);
    structs::RolePermissions entry;
    entry.RoleId = role.Id;
    if (!names.empty()) entry.Permissions = std::move(names);  // unassigned: null
    out.push_back(std::move(entry));
  }
  return out;
}

bool isRoleDisplayNameAvailable(const std::string& roleDisplayName) {
  auto count = database::Count<database::Role>(database::DB(), "`display_name` = ?", {roleDisplayName});
  return count && *count == 0;
}

void AdminAreaCreateNewRole(Outbox& outbox, const base::Caller& caller) {
  database::Role role;
  role.Id = utils::NewUuid();
  // The second UUID keeps the default name distinct from that of other new roles; it is not the
  // role's id.
  role.DisplayName = "New Role " + utils::NewUuid();
  role.Master = false;
  role.Description = "Role description";
  // The value is one past the last place, as the bound in AdminAreaMoveRoleToSortingOrder shows:
  // with roles at 0 to 3 it is 4.
  role.SortingOrder = systempermissions::GetRoleSortingOrder();
  role.CreatedAt = structs::Now();
  if (auto stored = database::Insert(database::DB(), role); !stored) {
    logger::Error("Failed to create role %s: %s", role.Id, stored.error().message);
    return;
  }
  outbox.BroadcastMessageToTopic(kRolesTopic, utils::SentCmdAdminAreaNewRoleCreated, database::ToJson(role));
  logger::AddSystemLog("User %s has created the role %s", caller.userId, role.Id);
}

void AdminAreaUpdateRole(Outbox& outbox, const cache::CategoryGroups& categoryGroups, const base::Caller& caller,
                         const nlohmann::json& body) {
  const nlohmann::json* roleIdValue = given(body, "RoleId");
  if (roleIdValue == nullptr) {
    logger::Error("No role id specified in update role %v", dump(body));
    return;
  }
  if (!roleIdValue->is_string()) {
    logger::Error("Ignoring role update: \"RoleId\" is not a string");
    return;
  }
  const std::string roleId = roleIdValue->get<std::string>();

  const nlohmann::json* changesValue = given(body, "Changes");
  if (changesValue != nullptr && !changesValue->is_object()) {
    logger::Error("Ignoring role update: \"Changes\" is not an object");
    return;
  }
  auto requested = readChanges(changesValue ? *changesValue : nlohmann::json::object());
  if (!requested) return;
  if (!requested->any()) {
    logger::Error("User has not specified anything to update the role %v", dump(body));
    return;
  }
  // An id that names no stored role would otherwise leave permission rows that belong to nobody.
  if (!loadRole(roleId)) return;

  // Fields not set here keep their defaults, and the write below is meant to leave those columns
  // alone.
  database::Role update;
  update.Id = roleId;
  // `changes` collects what all recipients are told, `result` the refusals that only the editing
  // session sees. A taken name sent with a new description gives `changes` a "Description" and
  // `result` {"DisplayName": 1}.
  Json changes = Json::object();
  Json result = Json::object();

  if (requested->displayName) {
    const std::string& name = *requested->displayName;
    // A length outside the limits, counted in bytes, drops the name without an entry in either
    // object; the other changes go on.
    if (name.size() >= utils::MinRoleDisplayName && name.size() <= utils::MaxRoleDisplayName) {
      if (isRoleDisplayNameAvailable(name)) {
        update.DisplayName = name;
        changes["DisplayName"] = name;
      } else {
        result["DisplayName"] = 1;
      }
    }
  }
  if (requested->description) {
    update.Description = *requested->description;
    changes["Description"] = *requested->description;
  }
  // Each write that fails is logged and left out of "Changes": the pages are told what is stored.
  auto& db = database::DB();
  if (requested->added) {
    std::vector<database::RolePermission> rows;
    rows.reserve(requested->added->size());
    for (const auto& name : *requested->added) rows.push_back(database::RolePermission{roleId, name});
    // One call covers the whole list, so the names are announced together or not at all.
    if (auto added = database::InsertMany<database::RolePermission>(db, rows); added) {
      changes["AddedPermissions"] = *requested->added;
    } else {
      logger::Error("Failed to add permissions to role %s: %s", roleId, added.error().message);
    }
  }
  // Runs after the insert, so a name in both lists ends up removed. Each name has its own delete:
  // of "a" and "b" with "b" failing, only "a" is announced.
  if (requested->removed) {
    std::vector<std::string> removed;
    for (const auto& name : *requested->removed) {
      auto deleted =
          database::Delete<database::RolePermission>(db, "`role_id` = ? AND `permission_id` = ?", {roleId, name});
      if (deleted) {
        removed.push_back(name);
      } else {
        logger::Error("Failed to remove permission %s from role %s: %s", name, roleId, deleted.error().message);
      }
    }
    changes["RemovedPermissions"] = removed;
  }
  if (auto updated = database::UpdateNonZero(db, update, "`id` = ?", {roleId}); !updated) {
    logger::Error("Failed to update role %s: %s", roleId, updated.error().message);
    // The permission entries stay, because their rows were written by their own statements above.
    changes.erase("DisplayName");
    changes.erase("Description");
  }

  const Json categories = availableCategories(categoryGroups);
  outbox.SendMessageOnlyToSessionId(
      caller.sessionId, utils::SentCmdAdminAreaRoleUpdated,
      Json{{"RoleId", roleId}, {"Changes", changes}, {"Result", result}, {"AvailableCategories", categories}});
  outbox.BroadcastMessageToTopicExceptUserSessionId(
      kRolesTopic, caller.sessionId, utils::SentCmdAdminAreaRoleUpdated,
      Json{{"RoleId", roleId}, {"Changes", changes}, {"AvailableCategories", categories}});
  receivers::SendMessageToUsersByRoleId(db, outbox, roleId, utils::SentCmdRolePermissionsUpdated,
                                        Json{{"Changes", changes}, {"AvailableCategories", categories}});
  logger::AddSystemLog("User %s has updated the role %s with the following changes: %v", caller.userId, roleId,
                       utils::MarshalJson(changes));
}

void AdminAreaMoveRoleToSortingOrder(Outbox& outbox, const base::Caller& caller, const nlohmann::json& body) {
  const auto roleId = text(body, "RoleId");
  const auto direction = wholeNumber(body, "Direction");
  if (!roleId || !direction) {
    logger::Error("Ignoring role move: \"RoleId\" must be a string and \"Direction\" a number");
    return;
  }
  auto role = loadRole(*roleId);
  if (!role) return;

  const std::int64_t current = role->SortingOrder;
  std::int64_t target = 0;
  // Only 1 moves down; 0, 2 and -1 all move up.
  if (*direction == 1) {
    target = current + 1;
    // With four roles at 0 to 3 the last place is 4 - 1 = 3, so moving the role at 3 down gives
    // target 4 and stops here.
    if (target > systempermissions::GetRoleSortingOrder() - 1) return;
  } else {
    target = current - 1;
    if (target < 0) return;
  }

  auto& db = database::DB();
  // The neighbour gives up its place first, and the role then takes it. Moving up from 2 to 1
  // matches orders >= 1 and < 2, so the role at 1 goes to 2.
  if (target < current) {
    auto shifted =
        database::UpdateSet<database::Role>(db, "`sorting_order` = `sorting_order` + 1", {},
                                            "`sorting_order` >= ? AND `sorting_order` < ?", {target, current});
    if (!shifted) {
      logger::Error("Failed to update sorting order upwards %s", shifted.error().message);
      return;
    }
  } else {
    // Moving down from 1 to 2 matches orders > 1 and <= 2, so the role at 2 goes to 1.
    auto shifted =
        database::UpdateSet<database::Role>(db, "`sorting_order` = `sorting_order` - 1", {},
                                            "`sorting_order` > ? AND `sorting_order` <= ?", {current, target});
    if (!shifted) {
      logger::Error("Failed to update sorting order downwards %s", shifted.error().message);
      return;
    }
  }
  // Selected by id, because after the shift both roles have the same sorting order.
  if (auto moved = database::UpdateColumn<database::Role>(db, "sorting_order", target, "`id` = ?", {*roleId}); !moved) {
    logger::Error("Failed to update sorting order %s", moved.error().message);
    return;
  }
  // The message carries the received "Direction", not the new place, so a page has to apply the
  // same step itself.
  outbox.BroadcastMessageToTopic(kRolesTopic, utils::SentCmdAdminAreaUpdateRoleSortingOrder, Json(body));
  logger::AddSystemLog("User %s has changed the sorting order of role %s to %s", caller.userId, *roleId,
                       std::to_string(target));
}

void AdminAreaDeleteRole(Outbox& outbox, const base::Caller& caller, const nlohmann::json& body) {
  const auto roleId = text(body, "RoleId");
  if (!roleId) {
    logger::Error("Ignoring role delete: \"RoleId\" is missing or not a string");
    return;
  }
  // Without a stored role there is no sorting order to close a gap at: nothing changes.
  auto role = loadRole(*roleId);
  if (!role) return;

  auto& db = database::DB();
  // Keeps the orders consecutive: deleting the role at 1 of 0 to 3 turns 2 and 3 into 1 and 2. The
  // comparison is strict, so the role itself is not moved.
  auto shifted = database::UpdateSet<database::Role>(db, "`sorting_order` = `sorting_order` - 1", {},
                                                     "`sorting_order` > ?", {role->SortingOrder});
  if (!shifted) {
    logger::Error("Failed to update role sorting order after delete role %s", shifted.error().message);
    return;
  }
  if (auto deleted = database::Delete<database::Role>(db, "`id` = ?", {*roleId}); !deleted) {
    logger::Error("Failed to delete role %s: %s", *roleId, deleted.error().message);
    return;
  }
  // The role is gone, so the page is told even when its permission rows stay behind: they belong to no
  // role any more and grant nothing.
  if (auto rows = database::Delete<database::RolePermission>(db, "`role_id` = ?", {*roleId}); !rows) {
    logger::Error("Failed to delete the permissions of role %s: %s", *roleId, rows.error().message);
  }
  outbox.BroadcastMessageToTopic(kRolesTopic, utils::SentCmdAdminAreaRoleDeleted, Json(body));
  logger::AddSystemLog("User %s has deleted the role %s", caller.userId, *roleId);
}

}  // namespace administration
