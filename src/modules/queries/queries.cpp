/*
 * Answers reads on the shared database::DB() and reshapes the rows where callers need something
 * other than the stored record. Each function checks the read first and passes its error on, so
 * the code after that check can rely on having rows. GetAllUsers merges the stored users with the
 * ids the Outbox reports as connected. No state is kept between calls.
 */
#include "modules/queries/queries.hpp"

#include <algorithm>

#include "modules/administration/apikeys.hpp"
#include "modules/database/database.hpp"
#include "modules/utils/constants.hpp"

namespace queries {

base::Result<std::vector<std::string>> GetPermissionsByRoleId(const std::string& roleId) {
  auto rows = database::Find<database::RolePermission>(database::DB(), "`role_id` = ?", {roleId});
  if (!rows) return base::Fail(std::move(rows.error()));
  std::vector<std::string> names;
  names.reserve(rows->size());
  for (auto& row : *rows) names.push_back(std::move(row.PermissionId));
  return names;
}

base::Result<std::vector<database::Role>> GetAllRoles() {
  auto rows = database::Find<database::Role>(database::DB(), {}, {}, "`sorting_order` ASC");
  if (!rows) return base::Fail(std::move(rows.error()));
  // Dereferencing gives an lvalue, so without the move the whole vector would be copied into the
  // result.
  return std::move(*rows);
}

base::Result<std::vector<structs::AllUsers>> GetAllUsers(const socketclients::Outbox& outbox) {
  // The password hash and e-mail address are never needed here, so they are not read.
  auto rows = database::FindColumns<database::User>(
      database::DB(), {"id", "role_id", "avatar", "username", "deactivated", "last_online"});
  if (!rows) return base::Fail(std::move(rows.error()));

  // Fetched once, after the read, so that all rows are compared with the same set of connected
  // ids.
  const auto connected = outbox.ConnectedUserIds();
  std::vector<structs::AllUsers> users;
  users.reserve(rows->size());
  for (auto& row : *rows) {
    // Looked up before the push because the initializers below run in order and the first one
    // moves row.Id away.
    const bool online = connected.contains(row.Id);
    users.push_back(structs::AllUsers{
        .Id = std::move(row.Id),
        .RoleId = std::move(row.RoleId),
        .Avatar = std::move(row.Avatar),
        .Username = std::move(row.Username),
        .ConnectionStatus = online ? utils::ConnectionStateOnline : utils::ConnectionStateOffline,
        .Deactivated = row.Deactivated,
        .LastOnline = row.LastOnline,
    });
  }
  return users;
}

base::Result<std::vector<database::UserApiKey>> GetUserApiKeys(const std::string& userId) {
  auto rows = database::Find<database::UserApiKey>(database::DB(), "`user_id` = ?", {userId});
  if (!rows) return base::Fail(std::move(rows.error()));
  // Overwrites the token in the row itself, so the full one does not leave with the result.
  for (auto& key : *rows) key.Token = administration::ShownApiKeyToken(key.Token);
  return std::move(*rows);
}

base::Result<std::int64_t> GetTotalNotifications(const std::string& userId) {
  auto count = database::Count<database::Notification>(database::DB(), "`user_id` = ?", {userId});
  if (!count) return base::Fail(std::move(count.error()));
  return *count;
}

}  // namespace queries
