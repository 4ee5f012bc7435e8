/*
 * Records which user holds a scanner and lists the scanners. The change is stored before it is
 * broadcast, and an empty user id takes the same path as a release, differing only in the log
 * text.
 */
#include "modules/administration/scanners.hpp"

#include "base/protocol.hpp"
#include "modules/database/database.hpp"
#include "modules/logger/logger.hpp"

namespace administration {

void ScannersUpdateScannerUsedByUserId(socketclients::Outbox& outbox, const std::string& userId,
                                       const std::string& scannerId) {
  if (auto stored =
          database::UpdateColumn<database::Scanner>(database::DB(), "used_by_user_id", userId, "`id` = ?", {scannerId});
      !stored) {
    logger::Error("Failed to update the user of scanner %s: %s", scannerId, stored.error().message);
    return;
  }
  outbox.BroadcastMessage(utils::SentCmdUpdateScannerUsedBy,
                          socketclients::Json{{"ScannerId", scannerId}, {"UsedByUserId", userId}});
  if (userId.empty()) {
    logger::AddSystemLog("Scanner %s is not longer used", scannerId);
  } else {
    logger::AddSystemLog("Scanner %s is now used by user %s", scannerId, userId);
  }
}

base::Result<std::vector<database::Scanner>> ListScanners() {
  // Scanners of equal name are ordered by `id`, so the list keeps the same order between calls.
  return database::FindColumns<database::Scanner>(
      database::DB(), {"id", "name", "used_by_user_id", "user_agent", "last_used", "registered_at"}, {}, {},
      "`name`, `id`");
}

}  // namespace administration
