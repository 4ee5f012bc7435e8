/*
 * Runs single statements on the session and user tables, with values bound as parameters rather
 * than put into the SQL text. Row lookups and changes go through the typed record helpers, while
 * the two queries that want only user ids share one helper for hand-written selects. No state is
 * kept between calls; each one asks DB() for the database anew.
 */
#include "socketclients/store.hpp"

#include <unordered_set>

#include "modules/database/database.hpp"

namespace socketclients::store {
namespace {

using database::DB;

// Ids from an id-only select, each once, in the order the database returns them.
std::vector<std::string> ids(std::string_view sql, std::string_view key) {
  const database::Params params{std::string(key)};
  auto rs = DB().query(sql, params);
  std::vector<std::string> out;
  if (!rs) return out;
  const int id = rs->columnIndex("id");
  // A select passed here must name its result column "id", hence the alias in the join below.
  // Without it the list is empty, just as after a failed query.
  if (id < 0) return out;
  std::unordered_set<std::string> seen;
  for (const auto& row : rs->rows) {
    std::string value = row[static_cast<std::size_t>(id)].value_or(std::string());
    // The set keeps its own copy, so the value can be moved out afterwards. A NULL id counts as an
    // empty string.
    if (seen.insert(value).second) out.push_back(std::move(value));
  }
  return out;
}

}  // namespace

std::optional<SessionRow> FindSession(const std::string& id) {
  auto row = database::First<SessionRow>(DB(), "`id` = ?", {id});
  if (!row) return std::nullopt;
  return std::move(*row);
}

// Loads two columns only; a caller that needs another member must add its column here.
std::optional<UserRow> FindUser(const std::string& id) {
  auto row = database::FirstColumns<UserRow>(DB(), {"id", "last_online"}, "`id` = ?", {id});
  if (!row) return std::nullopt;
  return std::move(*row);
}

std::vector<SessionRow> SessionsOfUser(const std::string& userId) {
  return database::Find<SessionRow>(DB(), "`user_id` = ?", {userId}).value_or(std::vector<SessionRow>{});
}

std::vector<std::string> UserIdsWithRole(std::string_view roleId) {
  return ids("SELECT id FROM users WHERE role_id = ?", roleId);
}

std::vector<std::string> UserIdsWithPermission(std::string_view permission) {
  return ids(
      "SELECT users.id AS id FROM role_permissions JOIN users ON users.role_id = role_permissions.role_id "
      "WHERE role_permissions.permission_id = ?",
      permission);
}

void TouchSession(const std::string& id, structs::TimePoint lastUsed, structs::TimePoint expiresAt) {
  (void)database::UpdateColumns<SessionRow>(DB(), {{"last_used", lastUsed}, {"expires_at", expiresAt}}, "`id` = ?",
                                            {id});
}

void DeleteSession(const std::string& id) { (void)database::Delete<SessionRow>(DB(), "`id` = ?", {id}); }

void DeleteSessionsOfUser(const std::string& userId) {
  (void)database::Delete<SessionRow>(DB(), "`user_id` = ?", {userId});
}

void SetUserLastOnline(const std::string& userId, structs::TimePoint when) {
  // The record layer adds updated_at itself.
  (void)database::UpdateColumns<UserRow>(DB(), {{"last_online", when}}, "`id` = ?", {userId});
}

}  // namespace socketclients::store
