/*
 * Writes the scanner's new user to its row, then broadcasts the change and logs it, with one path
 * for taking and releasing; only the log wording differs.
 */
#include "socketclients/scanners.hpp"

#include "modules/database/database.hpp"
#include "modules/logger/logger.hpp"
#include "base/protocol.hpp"
#include "socketclients/socketclients.hpp"

namespace socketclients {

void ScannersUpdateScannerUsedByUserId(const std::string& userId, const std::string& scannerId) {
  (void)database::UpdateColumn<database::Scanner>(database::DB(), "used_by_user_id", userId, "`id` = ?",
                                                  {scannerId});
  // On release, "UsedByUserId" goes out as an empty string, not as null or a missing key.
  BroadcastMessage(utils::SentCmdUpdateScannerUsedBy, Json{{"ScannerId", scannerId}, {"UsedByUserId", userId}});
  if (userId.empty()) {
    logger::AddSystemLog("Scanner %s is not longer used", scannerId);
  } else {
    logger::AddSystemLog("Scanner %s is now used by user %s", scannerId, userId);
  }
}

}  // namespace socketclients
