#include "modules/receivers/receivers.hpp"

#include <string>
#include <unordered_set>
#include <vector>

namespace receivers {
namespace {

// Ids from an id-only select, each once, in the order the database returns them; empty when the read
// fails.
std::vector<std::string> ids(database::Database& db, std::string_view sql, std::string_view key) {
  const database::Params params{std::string(key)};
  auto rs = db.query(sql, params);
  std::vector<std::string> out;
  if (!rs) return out;
  const int id = rs->columnIndex("id");
  if (id < 0) return out;
  std::unordered_set<std::string> seen;
  for (const auto& row : rs->rows) {
    std::string value = row[static_cast<std::size_t>(id)].value_or(std::string());
    if (seen.insert(value).second) out.push_back(std::move(value));
  }
  return out;
}

}  // namespace

void SendMessageToUsersByRoleId(database::Database& db, Outbox& outbox, std::string_view roleId, int cmd,
                                const Json& body) {
  outbox.SendMessageToUsers(ids(db, "SELECT id FROM users WHERE role_id = ?", roleId), cmd, body);
}

// One read joins the permission's roles to their users; a user found through two roles still gets the
// message once per connection.
void BroadcastMessageToUsersWithPermissionAndTopic(database::Database& db, Outbox& outbox, std::string_view permission,
                                                   std::string_view topic, int cmd, const Json& body) {
  if (!outbox.AnySubscribedTo(topic)) return;
  const auto users = ids(db,
                         "SELECT users.id AS id FROM role_permissions JOIN users ON users.role_id = "
                         "role_permissions.role_id WHERE role_permissions.permission_id = ?",
                         permission);
  outbox.SendMessageToUsersWithTopic(users, topic, cmd, body);
}

}  // namespace receivers
