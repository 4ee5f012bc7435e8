/*
 * Serves a caller's own notifications page by page and hands new ones to the notification module.
 * The listing reads one page and then the page total, and answers 200 only when both reads
 * succeeded. Adding only parses the body here; the module gets the response object and the outbox.
 */
#include "routers/router/api/v1/notification/notification.hpp"

#include <string>

#include "modules/database/database.hpp"
#include "modules/notification/notification.hpp"
#include "modules/structs/requests.hpp"
#include "modules/utils/constants.hpp"
#include "modules/utils/utils.hpp"

namespace api::notification {

void GetNotifications(const router::Context& ctx, platform::http::Request& req,
                      platform::http::Response& res) {
  structs::PageQuery query;
  if (utils::QueryParserHelper(req, query)) return res.sendStatus(400);
  const std::string& caller = ctx.caller.userId;
  // `id` orders rows that share a `created_at`; without it such a row could show up on two pages
  // or on none.
  auto rows = utils::DbPageQuery<database::Notification>(
      query.Page, utils::NotificationsPaginationLimit, "`created_at` DESC, `id` DESC", "`user_id` = ?", caller);
  if (!router::Readable(rows, res, "Failed to read the notifications of user %s", caller)) return;
  // Page size and filter must match the query above, or the total would not fit the pages served.
  const auto pages =
      utils::GetTotalPages<database::Notification>(utils::NotificationsPaginationLimit, "`user_id` = ?", caller);
  if (!router::Readable(pages, res, "Failed to count the notifications of user %s", caller)) return;

  structs::NotificationsResponse answer;
  answer.Notifications = std::move(*rows);
  answer.TotalPages = *pages;
  res.json(200, database::DumpJson(structs::ToJson(answer)));
}

void AddNotification(const router::Context& ctx, platform::http::Request& req,
                     platform::http::Response& res) {
  structs::AddNotificationRequest request;
  if (utils::BodyParserHelper(req, request)) return res.sendStatus(400);
  ::notification::AddNotification(ctx.outbox, request, res);
}

}  // namespace api::notification
