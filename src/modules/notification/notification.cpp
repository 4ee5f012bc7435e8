#include "modules/notification/notification.hpp"

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "modules/database/database.hpp"
#include "base/time.hpp"
#include "modules/utils/constants.hpp"
#include "base/protocol.hpp"
#include "modules/logger/logger.hpp"
#include "modules/utils/utils.hpp"

namespace notification {
namespace {

// Bound values per statement; long id lists are read in slices.
constexpr std::size_t kIdsPerStatement = 1000;

// The ids of the users whose `column` is one of `values`, in the database's order per slice; the first
// read that fails.
base::Result<> appendUserIds(const char* column, const std::vector<std::string>& values,
                             std::vector<std::string>& out) {
  for (std::size_t start = 0; start < values.size(); start += kIdsPerStatement) {
    const std::size_t end = std::min(values.size(), start + kIdsPerStatement);
    std::string where = "`" + std::string(column) + "` IN (";
    database::Params params;
    for (std::size_t i = start; i < end; ++i) {
      where += i == start ? "?" : ", ?";
      params.emplace_back(values[i]);
    }
    where += ")";
    auto rows = database::FindColumns<database::User>(database::DB(), {"id"}, where, params);
    if (!rows) return base::Fail(std::move(rows.error()));
    for (auto& row : *rows) out.push_back(std::move(row.Id));
  }
  return {};
}

// The receivers, each once in first-seen order. A read that fails fails the whole list: receivers
// left out by a failed read would be told nothing, and the caller would be told they do not exist.
base::Result<std::vector<std::string>> receivers(const structs::AddNotificationRequest& request) {
  std::vector<std::string> ids;
  if (!request.UserIds.empty()) {
    if (auto read = appendUserIds("id", request.UserIds, ids); !read) return base::Fail(std::move(read.error()));
  }
  if (!request.NeededPermission.empty()) {
    auto rows = database::FindColumns<database::RolePermission>(database::DB(), {"role_id"}, "`permission_id` = ?",
                                                                {request.NeededPermission});
    if (!rows) return base::Fail(std::move(rows.error()));
    std::vector<std::string> roleIds;
    for (auto& row : *rows) roleIds.push_back(std::move(row.RoleId));
    if (!roleIds.empty()) {
      if (auto read = appendUserIds("role_id", roleIds, ids); !read) return base::Fail(std::move(read.error()));
    }
  }
  if (!request.RoleIds.empty()) {
    if (auto read = appendUserIds("role_id", request.RoleIds, ids); !read) return base::Fail(std::move(read.error()));
  }

  std::vector<std::string> unique;
  std::unordered_set<std::string> seen;
  for (auto& id : ids)
    if (seen.insert(id).second) unique.push_back(std::move(id));
  return unique;
}

}  // namespace

void AddNotification(socketclients::Outbox& outbox, const structs::AddNotificationRequest& request,
                     platform::http::Response& res) {
  if (request.UserIds.empty() && request.NeededPermission.empty() && request.RoleIds.empty()) {
    return res.sendStatus(400);
  }
  const auto ids = receivers(request);
  if (!ids) {
    logger::Error("Failed to read the receivers of a notification, err: %s", ids.error().message);
    return utils::SendUnavailable(res);
  }
  if (ids->empty()) return res.sendStatus(422);

  bool allStored = true;
  for (const auto& receiver : *ids) {
    database::Notification row;
    row.Id = utils::NewUuid();
    row.Type = request.Type;
    row.UserId = receiver;
    row.Title = request.Title;
    row.CreatedAt = structs::Now();
    // The push tells the receiver that the notification exists: a row that was not stored is not pushed.
    if (auto stored = database::Insert(database::DB(), row); !stored) {
      logger::Error("Failed to create notification for user %s, err: %s", receiver, stored.error().message);
      allStored = false;
      continue;
    }
    const auto pages =
        utils::GetTotalPages<database::Notification>(utils::NotificationsPaginationLimit, "`user_id` = ?", receiver);
    // The notification is stored; without its page count the receiver finds it at the next load of the list.
    if (!pages) {
      logger::Error("Failed to count the notifications of user %s, err: %s", receiver, pages.error().message);
      continue;
    }
    outbox.SendMessageToUser(receiver, "", utils::SentCmdNewNotification,
                             socketclients::Json{{"Notification", database::ToJson(row)}, {"TotalPages", *pages}});
  }
  // The caller cannot tell which receivers were reached: a notification missing for any of them is a
  // failure of the whole request.
  if (!allStored) return res.sendStatus(500);
  res.text(200, "OK");
}

void DeleteAllNotifications(socketclients::Outbox& outbox, const std::string& userId) {
  if (auto deleted = database::Delete<database::Notification>(database::DB(), "`user_id` = ?", {userId}); !deleted) {
    logger::Error("Failed to delete notifications of user %s, err: %s", userId, deleted.error().message);
    return;
  }
  outbox.SendMessageToUser(userId, "", utils::SentCmdAllNotificationsDeleted, nullptr);
}

void DeleteOneNotification(socketclients::Outbox& outbox, const std::string& userId,
                           const std::string& notificationId) {
  // No row deleted (another user's id, or already gone) is announced all the same; a failed statement is not.
  if (auto deleted = database::Delete<database::Notification>(database::DB(), "`user_id` = ? AND `id` = ?",
                                                              {userId, notificationId});
      !deleted) {
    logger::Error("Failed to delete notification %s of user %s, err: %s", notificationId, userId,
                  deleted.error().message);
    return;
  }
  outbox.SendMessageToUser(userId, "", utils::SentCmdOneNotificationDeleted, socketclients::Json(notificationId));
}

}  // namespace notification
