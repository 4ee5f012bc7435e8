#pragma once
// Per-user notifications: creating them for users chosen by id, role or permission, and deleting a
// user's own. The count of a user's notifications is queries::GetTotalNotifications.
#include <string>

#include "modules/structs/requests.hpp"
#include "platform/http.hpp"
#include "socketclients/outbox.hpp"

namespace notification {

// Resolves the receivers of a validated request (users named in "UserIds", users whose role holds
// "NeededPermission", users of the roles in "RoleIds"; each receiver once, in first-seen order), stores
// one notification per receiver and pushes it as SentCmdNewNotification with the receiver's page count;
// a receiver whose row cannot be stored gets no push, only a console error. Answers 400 when no
// addressing field is given, 503 with "Retry-After" when the receivers cannot be read (nothing is
// stored), 422 when they name nobody, 500 when a notification could not be stored (the others are
// stored and pushed), else 200 "OK". Any thread.
void AddNotification(socketclients::Outbox& outbox, const structs::AddNotificationRequest& request,
                     platform::http::Response& res);

// Both deletions send nothing when their statement fails, only a console error.
// Deletes every notification of the user, then SentCmdAllNotificationsDeleted to all of the user's
// sockets. Hub thread.
void DeleteAllNotifications(socketclients::Outbox& outbox, const std::string& userId);
// Deletes the notification only when it is the user's own; SentCmdOneNotificationDeleted with the id
// follows whether or not a row was deleted. Hub thread.
void DeleteOneNotification(socketclients::Outbox& outbox, const std::string& userId, const std::string& notificationId);

}  // namespace notification
