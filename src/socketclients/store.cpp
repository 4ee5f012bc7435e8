#include "socketclients/store.hpp"

#include <unordered_set>

#include "modules/database/database.hpp"
#include "platform/db.hpp"

namespace socketclients::store {
namespace {

using platform::db::Param;
using platform::db::ResultSet;

std::string text(const ResultSet& rs, std::size_t row, int column) {
  if (column < 0) return {};
  const auto& value = rs.rows[row][static_cast<std::size_t>(column)];
  return value ? *value : std::string();
}

structs::TimePoint timeAt(const ResultSet& rs, std::size_t row, int column) {
  if (column < 0) return structs::ZeroTime();
  const auto& value = rs.rows[row][static_cast<std::size_t>(column)];
  if (!value) return structs::ZeroTime();
  return structs::ParseDbDateTime(*value).value_or(structs::ZeroTime());
}

std::vector<SessionRow> sessions(std::string_view sql, const std::string& key) {
  const std::vector<Param> params{key};
  auto rs = database::DB().query(sql, params);
  std::vector<SessionRow> out;
  if (!rs) return out;
  const int id = rs->columnIndex("id"), idForDeletion = rs->columnIndex("id_for_deletion"),
            userId = rs->columnIndex("user_id"), userAgent = rs->columnIndex("user_agent"),
            lastUsed = rs->columnIndex("last_used"), expiresAt = rs->columnIndex("expires_at");
  out.reserve(rs->rows.size());
  for (std::size_t i = 0; i < rs->rows.size(); ++i) {
    out.push_back(SessionRow{text(*rs, i, id), text(*rs, i, idForDeletion), text(*rs, i, userId),
                             text(*rs, i, userAgent), timeAt(*rs, i, lastUsed), timeAt(*rs, i, expiresAt)});
  }
  return out;
}

std::vector<std::string> ids(std::string_view sql, std::string_view key) {
  const std::vector<Param> params{std::string(key)};
  auto rs = database::DB().query(sql, params);
  std::vector<std::string> out;
  if (!rs) return out;
  const int id = rs->columnIndex("id");
  std::unordered_set<std::string> seen;
  for (std::size_t i = 0; i < rs->rows.size(); ++i) {
    std::string value = text(*rs, i, id);
    if (seen.insert(value).second) out.push_back(std::move(value));
  }
  return out;
}

void exec(std::string_view sql, const std::vector<Param>& params) { (void)database::DB().exec(sql, params); }

}  // namespace

std::optional<SessionRow> FindSession(const std::string& id) {
  auto rows = sessions(
      "SELECT id, id_for_deletion, user_id, user_agent, last_used, expires_at FROM user_sessions WHERE id = ? LIMIT 1",
      id);
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

std::optional<UserRow> FindUser(const std::string& id) {
  const std::vector<Param> params{id};
  auto rs = database::DB().query("SELECT id, last_online FROM users WHERE id = ? LIMIT 1", params);
  if (!rs || rs->rows.empty()) return std::nullopt;
  return UserRow{text(*rs, 0, rs->columnIndex("id")), timeAt(*rs, 0, rs->columnIndex("last_online"))};
}

std::vector<SessionRow> SessionsOfUser(const std::string& userId) {
  return sessions(
      "SELECT id, id_for_deletion, user_id, user_agent, last_used, expires_at FROM user_sessions WHERE user_id = ?",
      userId);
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
  exec("UPDATE user_sessions SET last_used = ?, expires_at = ? WHERE id = ?", {lastUsed, expiresAt, id});
}

void DeleteSession(const std::string& id) { exec("DELETE FROM user_sessions WHERE id = ?", {id}); }

void DeleteSessionsOfUser(const std::string& userId) {
  exec("DELETE FROM user_sessions WHERE user_id = ?", {userId});
}

void SetUserLastOnline(const std::string& userId, structs::TimePoint when) {
  exec("UPDATE users SET last_online = ?, updated_at = ? WHERE id = ?", {when, structs::Now(), userId});
}

}  // namespace socketclients::store
